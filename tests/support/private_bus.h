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
    // Services the bus starts (the accessibility bus among them) put their
    // sockets under XDG_RUNTIME_DIR; a runtime folder of the bus's own keeps
    // them from taking over each other's when tests run side by side.
    explicit PrivateBus(fs::path const& dir)
        : socket_(dir / "bus"),
          runtime_(makeRuntime(dir)),
          proc_(Program{"/usr/bin/dbus-daemon"},
                {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()}, dir,
                {"XDG_RUNTIME_DIR=" + runtime_.string()}) {
        eventually([&] { return fs::exists(socket_); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(socket_)) << proc_.err();
    }
    [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

private:
    static fs::path makeRuntime(fs::path const& dir) {
        fs::path runtime = dir / "bus-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        return runtime;
    }

    fs::path socket_;
    fs::path runtime_;
    Process proc_;
};

}  // namespace vd::test
