// kivokey: makes content keys in their stored form and encrypts scenes and
// models with them, in the forms the scene loader and the "ov" plug-in read.
#include "Commands.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using namespace kivo::kivokey;

// Goes to standard output when help is asked for, and to standard error after the reason when the
// command line is wrong.
const char* const usage = "usage: kivokey new [--force | --keep-existing] KEYFILE\n"
                          "       kivokey convert [--force | --keep-existing] HEXFILE KEYFILE\n"
                          "       kivokey scene --key KEYFILE INPUT.xml OUTPUT.ovxml\n"
                          "       kivokey model --key KEYFILE INPUT OUTPUT.ov\n"
                          "\n"
                          "  new      writes a new random content key, in the stored form the viewer reads\n"
                          "           from KIVO_CONTENT_KEY_FILE, to KEYFILE (mode 0600)\n"
                          "  convert  writes the stored form of the 32 hexadecimal digits in HEXFILE\n"
                          "           ('-': standard input) to KEYFILE (mode 0600)\n"
                          "  scene    encrypts a scene into an .ovxml file, which the viewer reads only as an\n"
                          "           include of a plain scene (<include url='OUTPUT.ovxml'/>): kivohost\n"
                          "           and a page's view refuse it when opened directly\n"
                          "  model    encrypts a model OpenSceneGraph reads into an .ov file\n"
                          "\n"
                          "  --force          replace an existing KEYFILE\n"
                          "  --keep-existing  keep an existing KEYFILE that holds a valid key\n"
                          "  --key KEYFILE    the key file to encrypt with\n"
                          "\n"
                          "A key is never printed. Exit status: 0 done, 1 failed, 2 wrong use.\n";

// What parse() gathers from the command line, before anyone asks whether the command exists or
// takes these options; expect() and run() decide that. An empty keyFile means that no key was
// given, so "--key=" counts as leaving it out.
struct Arguments
{
    std::string command;
    std::vector<std::string> operands;
    std::string keyFile;
    bool force = false;
    bool keepExisting = false;
    bool help = false;
};

// Options may stand before, between or after the other words, and the first word that is no option
// becomes the command. For example, "--key k scene a.xml b.ovxml" gives the command "scene", the
// key file "k" and two operands. False, with `why` set, for an unknown option, a missing key file
// name or two options that contradict each other.
bool parse(int argc, char** argv, Arguments& arguments, std::string& why)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        // A lone "-" is an operand, because convert takes it for standard input. After "--" every
        // word is one, which lets a file name begin with a dash.
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-")
        {
            if (arguments.command.empty())
                arguments.command = word;
            else
                arguments.operands.push_back(word);
        }
        else if (word == "--")
            optionsEnded = true;
        else if (word == "-h" || word == "--help")
            arguments.help = true;
        else if (word == "--force")
            arguments.force = true;
        else if (word == "--keep-existing")
            arguments.keepExisting = true;
        else if (word == "--key")
        {
            // Steps on to the option's value, so the loop does not read that word again as an
            // operand. The value is taken as it stands, even when it begins with a dash.
            if (++i == argc)
            {
                why = "--key needs a file name";
                return false;
            }
            arguments.keyFile = argv[i];
        }
        else if (word.rfind("--key=", 0) == 0)
            arguments.keyFile = word.substr(6);
        else
        {
            why = "unknown option " + word;
            return false;
        }
    }
    // Tested after the loop, so the order in which the two were given makes no difference.
    if (arguments.force && arguments.keepExisting)
    {
        why = "--force and --keep-existing exclude each other";
        return false;
    }
    return true;
}

// Checks the gathered words against what one command takes: the exact number of operands, whether
// --force and --keep-existing are allowed, and whether --key is required (`key` true) or forbidden
// (false). The first mismatch is the one reported; "scene" with a single file gives "takes 2 file
// name(s)" even when --key is missing too.
bool expect(const Arguments& arguments, std::size_t operands, bool keyOptions, bool key, std::string& why)
{
    if (arguments.operands.size() != operands)
        why = "\"" + arguments.command + "\" takes " + std::to_string(operands) + " file name(s)";
    else if (!keyOptions && (arguments.force || arguments.keepExisting))
        why = "\"" + arguments.command + "\" always replaces its output; --force and --keep-existing are for key files";
    else if (!key && !arguments.keyFile.empty())
        why = "\"" + arguments.command + "\" takes no --key";
    else if (key && arguments.keyFile.empty())
        why = "\"" + arguments.command + "\" needs --key KEYFILE";
    // `why` doubles as the result, so it must be empty on entry; run() gets here only after a
    // parse that left it so.
    return why.empty();
}

// Parses, answers a request for help, then hands over to the one command named and returns its
// exit status. A faulty option is reported even when --help is given as well, because parsing
// comes first.
int run(int argc, char** argv)
{
    Arguments arguments;
    std::string why;
    if (!parse(argc, argv, arguments, why))
    {
        std::cerr << "kivokey: " << why << "\n" << usage;
        return UsageError;
    }
    if (arguments.help || arguments.command == "help")
    {
        std::cout << usage;
        return Success;
    }
    // parse() has refused the two options together, so at most one of these flags is set.
    const ExistingKey existing = arguments.force          ? ExistingKey::Replace
                                 : arguments.keepExisting ? ExistingKey::Keep
                                                          : ExistingKey::Refuse;
    const std::vector<std::string>& files = arguments.operands;
    // expect() runs only for the command that was named, and its count check is what makes the
    // indexes into `files` valid. When it fails it leaves its reason in `why`, the later names do
    // not match, and control falls through to the usage error at the end.
    if (arguments.command == "new" && expect(arguments, 1, true, false, why))
        return makeKey(files[0], existing, std::cerr);
    if (arguments.command == "convert" && expect(arguments, 2, true, false, why))
        return convertKey(files[0], files[1], existing, std::cerr);
    if (arguments.command == "scene" && expect(arguments, 2, false, true, why))
        return encryptScene(arguments.keyFile, files[0], files[1], std::cerr);
    if (arguments.command == "model" && expect(arguments, 2, false, true, why))
        return encryptModel(arguments.keyFile, files[0], files[1], std::cerr);
    // Still empty here means that no command name matched; otherwise expect() has given a more
    // exact reason, which is kept.
    if (why.empty())
        why = arguments.command.empty() ? "no command given" : "unknown command \"" + arguments.command + "\"";
    std::cerr << "kivokey: " << why << "\n" << usage;
    return UsageError;
}

} // namespace

// Turns an exception that escapes a command into a message and status 1, where it would otherwise
// end the process through std::terminate.
int main(int argc, char** argv)
{
    try
    {
        return run(argc, argv);
    }
    catch (const std::exception& error)
    {
        std::cerr << "kivokey: " << error.what() << "\n";
    }
    catch (...)
    {
        std::cerr << "kivokey: an unexpected error ended the run\n";
    }
    return Failure;
}
