// Stands in for the host the launcher starts: writes its process id, its
// arguments and its environment to "host-record.txt" in its working
// directory, one per line ("pid N" / "arg NAME" / "env NAME=VALUE"), then, when "host-waits" exists there,
// waits until its standard input closes. It ends as "host-exit" there says:
// "N" exits with N, "signal N" dies of signal N; without it, exits with 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    {
        std::ofstream record("host-record.txt.part", std::ios::trunc);
        record << "pid " << ::getpid() << "\n";
        for (int i = 0; i < argc; ++i)
            record << "arg " << argv[i] << "\n";
        for (char** e = environ; *e != nullptr; ++e)
            record << "env " << *e << "\n";
    }
    // Appears whole, so a test that waits for it never reads half of it.
    std::rename("host-record.txt.part", "host-record.txt");
    if (::access("host-waits", F_OK) == 0)
    {
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0)
        {
        }
    }
    std::ifstream end("host-exit");
    std::string word;
    int number = 0;
    if (!(end >> word))
        return 0;
    if (word == "signal" && end >> number)
    {
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
    return std::atoi(word.c_str());
}
