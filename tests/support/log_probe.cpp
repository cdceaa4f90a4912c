// Writes one message at each level, for tests that need a fresh process
// (the log reads its threshold and prints its banner once per process).
#include <kivo/basic/Log>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    static const char* const names[] = {"always", "fatal", "critical", "error", "warning", "notice", "info", "debug"};
    for (int level = ALWAYS; level <= DEBUG; ++level)
    {
        try
        {
            kivoLog::log(static_cast<severity>(level)) << "message " << names[level] << endl;
        }
        catch (const char* text)
        {
            std::printf("thrown: %s\n", text);
        }
    }
    if (argc > 1 && std::strcmp(argv[1], "mixed") == 0)
        kivoLog::log(WARNING) << "a" << static_cast<const char*>(nullptr) << 3 << endl;
    return 0;
}
