// Start-up pieces shared by the entry routine and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vd {

// "vidarium.log" in the configuration folder `configDir`.
[[nodiscard]] std::string logPath(std::string_view configDir);

// Creates the log's folder, rotates a log over 1 MiB to ".old" and points
// the logger at the log file `path`. Never fails: without a file the logger
// keeps writing to stderr.
void setupLogging(std::string const& path);

// One banner line to stdout and, when open, to the log file.
void emit(std::string const& line);

[[noreturn]] void fatal(std::string const& title, std::string const& text);

// The whole program; returns the exit status.
int runMain(std::vector<std::string> const& args);

}  // namespace vd
