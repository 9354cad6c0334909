#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vd {
namespace {

std::mutex logMutex;
LogSink logSink;

}  // namespace

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    {
        // localtime's buffer is shared; the lock keeps two lines apart.
        static std::mutex timeMutex;
        std::lock_guard lock(timeMutex);
        if (std::tm const* t = std::localtime(&now)) local = *t;
    }
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void logLine(std::string_view message) {
    std::string line = logTimestamp();
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(logMutex);
    // File first: a broken stderr must never keep a line out of the log.
    if (logSink) logSink(line);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex);
    logSink = std::move(sink);
}

}  // namespace vd
