// kivokey's subcommands. Each reports its failures on `err`, naming the
// user's files and never any key, and answers the program's exit status.
#ifndef KIVO_KIVOKEY_COMMANDS_H
#define KIVO_KIVOKEY_COMMANDS_H

#include <ostream>
#include <string>

namespace kivo::kivokey
{

enum ExitStatus
{
    Success = 0,
    Failure = 1,
    UsageError = 2
};

/// What `new` and `convert` do with a key file that exists already.
enum class ExistingKey
{
    Refuse,  ///< fail, keeping it
    Replace, ///< --force
    Keep     ///< --keep-existing: keep it when it holds a valid key, else fail
};

/// Writes a new random key in its stored form to `keyFile` (mode 0600).
int makeKey(const std::string& keyFile, ExistingKey existing, std::ostream& err);

/// Writes the stored form of the hexadecimal key in `hexFile` ("-": standard
/// input) to `keyFile` (mode 0600).
int convertKey(const std::string& hexFile, const std::string& keyFile, ExistingKey existing, std::ostream& err);

/// Encrypts the scene file `input` into `output` (".ovxml"), the file form
/// the scene loader decrypts, under the key of `keyFile`.
int encryptScene(const std::string& keyFile, const std::string& input, const std::string& output, std::ostream& err);

/// Reads the model `input` with OpenSceneGraph and writes it through the
/// project's "ov" plug-in into `output` (".ov"), under the key of `keyFile`.
int encryptModel(const std::string& keyFile, const std::string& input, const std::string& output, std::ostream& err);

} // namespace kivo::kivokey

#endif
