#include "Commands.h"

#include "ContentKey.h"
#include "OutputFile.h"

#include <kivo/cryptography/Aes>
#include <kivo/platform/RegularFile>

#include <osg/Node>
#include <osgDB/FileNameUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::kivokey
{

namespace
{

using kivo::cryptography::Aes;

// A model or scene is content, not key material: readable as the umask says.
constexpr mode_t contentMode = 0666;
// Only its owner may read a key.
constexpr mode_t keyMode = 0600;
// A hexadecimal key is one line.
constexpr std::size_t hexFileLimit = 4096;

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

std::ostream& complain(std::ostream& err)
{
    return err << "kivokey: ";
}

bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

/// Checks that `path` is a regular file this process can read; `what` names
/// it in the message ("scene", "model").
bool checkInput(const std::string& what, const std::string& path, std::ostream& err)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        complain(err) << "cannot read the " << what << " " << quoted(path) << ": " << std::strerror(errno) << "\n";
        return false;
    }
    struct stat info
    {
    };
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular)
    {
        complain(err) << "cannot read the " << what << " " << quoted(path) << ": not a regular file\n";
        return false;
    }
    return true;
}

/// Refuses an output that is the input itself: encrypting a file over its
/// only plain copy loses it.
bool checkDistinct(const std::string& input, const std::string& output, std::ostream& err)
{
    struct stat in
    {
    };
    struct stat out
    {
    };
    if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino)
    {
        complain(err) << "the output " << quoted(output) << " is the input itself\n";
        return false;
    }
    return true;
}

/// Reads the key file and makes its key the process-wide one.
bool useKeyFile(const std::string& keyFile, std::ostream& err)
{
    if (keyFile.empty())
    {
        complain(err) << "no key file given (--key FILE)\n";
        return false;
    }
    SecretText stored;
    std::string why;
    if (!readKeyFile(keyFile, stored, why))
    {
        complain(err) << "bad key file " << quoted(keyFile) << ": " << why << "\n";
        return false;
    }
    Aes::getSingleton()->setKey(stored.text().c_str(), "the key file \"" + keyFile + "\"");
    return true;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int writeKeyFile(const SecretText& stored, const std::string& keyFile, ExistingKey existing, std::ostream& err)
{
    OutputFile file(keyFile);
    std::string why;
    bool alreadyThere = false;
    if (!file.create(keyMode, false, why) || !file.write(keyFileText(stored), why) ||
        !file.commit(existing == ExistingKey::Replace ? OutputFile::Existing::Replace : OutputFile::Existing::Refuse,
                     alreadyThere, why))
    {
        if (alreadyThere)
            complain(err) << "the key file " << quoted(keyFile) << " exists; pass --force to replace it\n";
        else
            complain(err) << "cannot write the key file " << quoted(keyFile) << ": " << why << "\n";
        return Failure;
    }
    return Success;
}

/// Handles a key file that exists before any key is made: refused, or kept
/// when it holds a valid key. Answers Success to go on and make the key,
/// anything else to stop with that status. `done` says the file was kept.
int settleExistingKey(const std::string& keyFile, ExistingKey existing, bool& done, std::ostream& err)
{
    done = false;
    if (existing == ExistingKey::Replace || !exists(keyFile))
        return Success;
    if (existing == ExistingKey::Refuse)
    {
        complain(err) << "the key file " << quoted(keyFile) << " exists; pass --force to replace it\n";
        return Failure;
    }
    SecretText stored;
    std::string why;
    if (!readKeyFile(keyFile, stored, why))
    {
        complain(err) << "the key file " << quoted(keyFile) << " exists but is no key file: " << why << "\n";
        return Failure;
    }
    done = true;
    return Success;
}

/// The folder that holds this program.
std::string programFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    return osgDB::getFilePath(std::string(path, static_cast<std::size_t>(length)));
}

/// Puts the folders where this program's own osgdb_ov lies first in the
/// registry's library path: "lib" beside "bin" in the build tree, the
/// library folder of the installation once installed. The project's plug-in
/// must write the model, whatever OSG_LIBRARY_PATH names.
void useOwnPlugins()
{
    const std::string folder = programFolder();
    if (folder.empty())
        return;
    osgDB::FilePathList& paths = osgDB::Registry::instance()->getLibraryFilePathList();
    paths.push_front(folder + "/" KIVO_KIVOKEY_LIBDIR_FROM_BINDIR);
    paths.push_front(folder + "/../lib");
}

} // namespace

int makeKey(const std::string& keyFile, ExistingKey existing, std::ostream& err)
{
    bool kept = false;
    const int settled = settleExistingKey(keyFile, existing, kept, err);
    if (settled != Success || kept)
        return settled;
    SecretText stored;
    std::string why;
    if (!makeRandomStoredKey(stored, why))
    {
        complain(err) << "cannot make a key for " << quoted(keyFile) << ": " << why << "\n";
        return Failure;
    }
    return writeKeyFile(stored, keyFile, existing, err);
}

int convertKey(const std::string& hexFile, const std::string& keyFile, ExistingKey existing, std::ostream& err)
{
    bool kept = false;
    const int settled = settleExistingKey(keyFile, existing, kept, err);
    if (settled != Success || kept)
        return settled;

    SecretText hex;
    const std::string source = hexFile == "-" ? std::string("standard input") : quoted(hexFile);
    if (hexFile == "-")
    {
        std::string text;
        char c;
        while (text.size() <= hexFileLimit && std::cin.get(c))
            text += c;
        hex = SecretText(std::move(text));
    }
    else
    {
        std::string text;
        const kivo::platform::FileRead read = kivo::platform::readRegularFile(hexFile, hexFileLimit, &text);
        hex = SecretText(std::move(text));
        if (!read)
        {
            complain(err) << "cannot read the hexadecimal key " << source << ": " << read.reason << "\n";
            return Failure;
        }
    }
    SecretText stored;
    std::string why;
    if (!storedKeyFromHex(hex.text(), stored, why))
    {
        complain(err) << "bad hexadecimal key in " << source << ": " << why << "\n";
        return Failure;
    }
    return writeKeyFile(stored, keyFile, existing, err);
}

int encryptScene(const std::string& keyFile, const std::string& input, const std::string& output, std::ostream& err)
{
    // The loader decrypts only names that end in exactly ".ovxml"; any other
    // name would be parsed as plain XML and fail far from here.
    if (!endsWith(output, ".ovxml"))
    {
        complain(err) << "the encrypted scene " << quoted(output)
                      << " must be named *.ovxml: the scene loader decrypts only those\n";
        return UsageError;
    }
    if (!useKeyFile(keyFile, err) || !checkInput("scene", input, err) || !checkDistinct(input, output, err))
        return Failure;

    OutputFile file(output);
    std::string why;
    if (!file.create(contentMode, true, why))
    {
        complain(err) << "cannot write " << quoted(output) << ": " << why << "\n";
        return Failure;
    }
    // The trailer lets the loader refuse a damaged or foreign scene before
    // parsing it.
    if (!Aes::getSingleton()->encrypt_file(input.c_str(), file.temporaryPath().c_str()) ||
        !Aes::getSingleton()->appendTrailer(file.temporaryPath().c_str()))
    {
        complain(err) << "cannot encrypt the scene " << quoted(input) << " into " << quoted(output) << ": "
                      << Aes::describe(Aes::lastStatus()) << "\n";
        return Failure;
    }
    bool alreadyThere = false;
    if (!file.commit(OutputFile::Existing::Replace, alreadyThere, why))
    {
        complain(err) << "cannot write " << quoted(output) << ": " << why << "\n";
        return Failure;
    }
    return Success;
}

int encryptModel(const std::string& keyFile, const std::string& input, const std::string& output, std::ostream& err)
{
    if (osgDB::getLowerCaseFileExtension(output) != "ov")
    {
        complain(err) << "the encrypted model " << quoted(output)
                      << " must be named *.ov: only those are read through the encrypted model plug-in\n";
        return UsageError;
    }
    if (!useKeyFile(keyFile, err) || !checkInput("model", input, err) || !checkDistinct(input, output, err))
        return Failure;

    useOwnPlugins();
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("ov");
    if (writer == nullptr || std::strcmp(writer->className(), "ReaderWriterOV") != 0)
    {
        complain(err) << "the encrypted model plug-in was not found: set OSG_LIBRARY_PATH to the folder that holds "
                      << quoted(osgDB::Registry::instance()->createLibraryNameForExtension("ov")) << "\n";
        return Failure;
    }

    osgDB::ReaderWriter::ReadResult read = osgDB::Registry::instance()->readNode(input, nullptr);
    if (!read.validNode())
    {
        complain(err) << "cannot read the model " << quoted(input) << ": "
                      << (read.status() == osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED
                              ? std::string("no OpenSceneGraph plug-in reads it")
                          : read.message().empty() ? std::string("OpenSceneGraph could not read it")
                                                   : read.message())
                      << "\n";
        return Failure;
    }

    // As a write through the file name: the model's own files are looked
    // for beside the output, and its textures go inside it.
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->getDatabasePathList().push_back(osgDB::getFilePath(output).empty() ? std::string(".")
                                                                                : osgDB::getFilePath(output));
    std::ostringstream bytes;
    const osgDB::ReaderWriter::WriteResult written = writer->writeNode(*read.getNode(), bytes, options.get());
    if (written.status() != osgDB::ReaderWriter::WriteResult::FILE_SAVED)
    {
        complain(err) << "cannot encrypt the model " << quoted(input) << " into " << quoted(output) << ": "
                      << (written.message().empty() ? std::string("the encrypted model writer failed")
                                                    : written.message())
                      << "\n";
        return Failure;
    }

    OutputFile file(output);
    std::string why;
    bool alreadyThere = false;
    if (!file.create(contentMode, true, why) || !file.write(bytes.str(), why) ||
        !file.commit(OutputFile::Existing::Replace, alreadyThere, why))
    {
        complain(err) << "cannot write " << quoted(output) << ": " << why << "\n";
        return Failure;
    }
    return Success;
}

} // namespace kivo::kivokey
