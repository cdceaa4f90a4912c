#ifndef KIVO_HOST_KIVOHOST_PRIVATEXSERVER_H
#define KIVO_HOST_KIVOHOST_PRIVATEXSERVER_H

#include <functional>
#include <string>
#include <sys/types.h>

namespace kivo
{
namespace host
{

/// A private X server (Xvfb) for runs without a display; stopped at exit,
/// and before kivohost ends by SIGTERM, SIGINT or SIGHUP: a run ended by
/// one of those ends only once its server has (waited for 5 s at most,
/// then killed).
class PrivateXServer
{
public:
    PrivateXServer() = default;
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    ~PrivateXServer();

    /// Starts the server; waitReady() then waits until it answers. The
    /// server ends with this process however it ends (SIGKILL included):
    /// the kernel signals it when its parent goes. That signal follows the
    /// thread that forked, so this is called on the main thread.
    bool spawn();

    /// Waits until the server answers and sets DISPLAY to it. busy: work
    /// to do meanwhile (one step per call; true while more is left, so the
    /// wait does not sleep).
    bool waitReady(const std::function<bool()>& busy = nullptr);

private:
    int _readyFd = -1;
};

/// Whether kivohost is ending by a signal: its X server is being stopped,
/// and a lost X connection is no reason to exit before that end.
bool endingBySignal();

/// Loads Mesa's software GL driver, best effort, so that a view's first
/// frame on a private server does not wait for it.
void preloadSoftwareGL();

} // namespace host
} // namespace kivo

#endif
