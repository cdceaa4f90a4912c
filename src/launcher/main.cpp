// launcher: prepares paths, environment and configuration files, then starts
// the host on "application.ini" and waits for it. It exits with the host's
// status, so that a failed start is never taken for a success.
#include "Launcher.h"

#include <exception>

int main()
{
    try
    {
        return kivo::launcher::launch();
    }
    catch (...)
    {
        return 1;
    }
}
