// A second process for the render lock tests. "NAME try" tries the named
// lock once and says "held" or "busy". "NAME wait" waits for it, says
// "held", and on a line from standard input releases it ("release", then
// says "released") or dies holding it ("die").
#include "DockingServices.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode != "try" && mode != "wait")
    {
        std::cerr << "usage: render_lock_holder NAME try|wait\n";
        return 2;
    }
    std::string error;
    auto lock = kivo::oxv::openNamedRenderLock(argv[1], error);
    if (!lock)
    {
        std::cerr << error << "\n";
        return 1;
    }
    const auto taken = lock->lock(mode == "try" ? 0 : -1);
    if (taken != kivo::oxv::RenderLock::Acquired && taken != kivo::oxv::RenderLock::AcquiredAbandoned)
    {
        std::cout << "busy" << std::endl;
        return 0;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "die")
            _exit(0);
        if (line == "release")
        {
            lock->unlock();
            std::cout << "released" << std::endl;
        }
    }
    return 0;
}
