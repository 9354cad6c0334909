// The process-wide logger. Every subsystem logs through logf(); each line
// starts with the local date and time ("2006/01/02 15:04:05 ") and is written
// whole, first to the log file (when one is open) and then to stderr.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vd {

// Writes one line. A line break is added unless the message ends with one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where each whole line goes before stderr (the log file); empty for
// nowhere. stderr is always the second target.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
[[nodiscard]] std::string logTimestamp();

}  // namespace vd
