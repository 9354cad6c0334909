// A session bus of the test's own, so that the desktop's real services (if
// any) are never asked.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace vd::test {

class PrivateBus {
public:
    explicit PrivateBus(fs::path const& dir)
        : socket_(dir / "bus"),
          proc_(Program{"/usr/bin/dbus-daemon"},
                {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()}, dir) {
        for (int i = 0; i < 1000 && !fs::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(socket_)) << proc_.err();
    }
    [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

private:
    fs::path socket_;
    Process proc_;
};

}  // namespace vd::test
