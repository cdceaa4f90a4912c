// The content key as kivokey makes, converts and reads it. The key is kept
// in its stored form (the 32-character scramble that the encryption library
// decodes); the 32 hexadecimal digits behind it are never written anywhere.
#ifndef KIVO_KIVOKEY_CONTENTKEY_H
#define KIVO_KIVOKEY_CONTENTKEY_H

#include <string>

namespace kivo::kivokey
{

/// Key material that is wiped when it goes.
class SecretText
{
public:
    SecretText() = default;
    explicit SecretText(std::string text) : _text(std::move(text)) {}
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;

    const std::string& text() const { return _text; }
    bool empty() const { return _text.empty(); }

private:
    std::string _text;
};

/// The stored form of a new random key (16 bytes from OpenSSL's generator).
/// False, with `why` set, when the generator cannot give them.
bool makeRandomStoredKey(SecretText& stored, std::string& why);

/// The stored form of a key given as exactly 32 hexadecimal digits (either
/// case, white space around them ignored): what `Aes::convertKey` in mode
/// 'e' makes of them. False, with `why` set, for any other text; `why` never
/// repeats the text.
bool storedKeyFromHex(const std::string& hexText, SecretText& stored, std::string& why);

/// Whether `word` is a stored key that the encryption library accepts:
/// 32 characters that decode to 32 hexadecimal digits.
bool isStoredKey(const std::string& word);

/// Reads the stored key from the key file `path`: one word of 32 characters,
/// as the viewer plug-in reads it from "KIVO_CONTENT_KEY_FILE". False, with
/// `why` set (without the file's name and without any of its text), when the
/// file cannot be read or holds anything else.
bool readKeyFile(const std::string& path, SecretText& stored, std::string& why);

/// The content of a key file for a stored key: the key and a newline.
std::string keyFileText(const SecretText& stored);

} // namespace kivo::kivokey

#endif
