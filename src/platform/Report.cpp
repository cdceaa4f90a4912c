/*
 * Passes diagnostic text to one process-wide handler that can be swapped atomically at run time
 * and starts as a writer to stderr.
 */
#include <kivo/platform/Report>

#include <atomic>
#include <cstdio>

namespace kivo
{
namespace platform
{

namespace
{

void reportToStderr(const char* where, const std::string& text)
{
    std::fprintf(stderr, "kivoPlatform: %s : %s\n", where ? where : "", text.c_str());
}

std::atomic<ReportHandler> gHandler{&reportToStderr};

} // namespace

ReportHandler SetReportHandler(ReportHandler handler)
{
    // Null brings back the stderr handler, so Report can call without a check.
    return gHandler.exchange(handler ? handler : &reportToStderr);
}

void Report(const char* where, const std::string& text)
{
    gHandler.load()(where, text);
}

} // namespace platform
} // namespace kivo
