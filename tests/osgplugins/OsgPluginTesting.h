// Helpers shared by the file plug-ins' tests: plug-in discovery, a test key,
// notice capture, scratch files and the stock osgconv.
#ifndef KIVO_TESTS_OSGPLUGINS_OSGPLUGINTESTING_H
#define KIVO_TESTS_OSGPLUGINS_OSGPLUGINTESTING_H

#include <kivo/cryptography/Aes>

#include "ScratchFolder.h"
#include <osg/Notify>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <cerrno>

namespace kivo::osgplugins::testing
{

// Test keys only, never a content key.
inline const char* const testKeyHex = "00112233445566778899aabbccddeeff";
inline const char* const otherKeyHex = "ffeeddccbbaa99887766554433221100";

inline std::string storedKey(const char* hex)
{
    return kivo::cryptography::Aes::convertKey(hex, 'e');
}

inline void useKey(const char* hex)
{
    kivo::cryptography::Aes::getSingleton()->setKey(storedKey(hex).c_str());
}

/// Makes the registry find the built plug-ins the way every OpenSceneGraph
/// program does: through a library path holding osgPlugins-<version>/.
inline void usePluginsOfThisBuild()
{
    static std::once_flag once;
    std::call_once(once, []
                   { osgDB::Registry::instance()->getLibraryFilePathList().push_front(KIVO_TEST_BINARY_DIR "/lib"); });
}

inline osgDB::ReaderWriter* readerWriter(const char* extension)
{
    usePluginsOfThisBuild();
    return osgDB::Registry::instance()->getReaderWriterForExtension(extension);
}

/// Collects OpenSceneGraph's notices for the life of the object.
class NoticeCapture
{
public:
    NoticeCapture() : _handler(new Handler), _level(osg::getNotifyLevel())
    {
        osg::setNotifyLevel(osg::NOTICE);
        osg::setNotifyHandler(_handler.get());
    }
    ~NoticeCapture()
    {
        osg::setNotifyHandler(new osg::StandardNotifyHandler);
        osg::setNotifyLevel(_level);
    }
    NoticeCapture(const NoticeCapture&) = delete;
    NoticeCapture& operator=(const NoticeCapture&) = delete;

    std::string text() const { return _handler->text; }

private:
    struct Handler : osg::NotifyHandler
    {
        std::string text;
        void notify(osg::NotifySeverity, const char* message) override { text += message; }
    };
    osg::ref_ptr<Handler> _handler;
    osg::NotifySeverity _level;
};

/// A private scratch directory, removed with everything in it.
class Scratch : public kivo::test::ScratchFolder
{
public:
    Scratch() : ScratchFolder("osgplugins") {}
};

using kivo::test::readText;
using kivo::test::writeText;

/// Runs the stock osgconv (found along PATH, no shell) in `directory` with
/// this build's plug-ins, the stored key `key` and `arguments`; its output
/// goes to `output`. Returns its exit code, or -1.
inline int osgconv(const std::vector<std::string>& arguments, std::string& output, const std::string& directory,
                   const std::string& key = std::string(), const std::string& libraryPath = KIVO_TEST_BINARY_DIR "/lib")
{
    output.clear();
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        if (::chdir(directory.c_str()) != 0)
            ::_exit(120);
        ::setenv("OV.KIVO.ENCRYPT_KEY", key.c_str(), 1);
        ::setenv("OSG_LIBRARY_PATH", libraryPath.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("osgconv")};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("osgconv", argv.data());
        ::_exit(121);
    }
    ::close(ends[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kivo::osgplugins::testing

#endif
