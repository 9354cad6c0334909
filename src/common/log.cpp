#include "common/log.h"

#include <ctime>
#include <mutex>

#include <unistd.h>

namespace vd {
namespace {

std::mutex logMutex;
int logFd = -1;

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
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
    if (logFd >= 0) writeAll(logFd, line);
    writeAll(STDERR_FILENO, line);
}

void setLogFile(int fd) {
    std::lock_guard lock(logMutex);
    logFd = fd;
}

}  // namespace vd
