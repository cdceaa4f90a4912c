// launcher: prepares paths, environment and configuration files, then starts
// the host on "application.ini" and waits for it. It always exits with 0.
#include "Launcher.h"

#include <exception>

int main()
{
    try
    {
        kivo::launcher::launch();
    }
    catch (...)
    {
    }
    return 0;
}
