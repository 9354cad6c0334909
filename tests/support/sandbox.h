// Test helpers: a temporary folder that cleans up after itself, and a child
// process of the real program with its output captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/wait.h"

namespace vd::test {

namespace fs = std::filesystem;

class Sandbox {
public:
    Sandbox() {
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path p = fs::temp_directory_path() / ("vidarium-test-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) path_ = p;
        }
        EXPECT_FALSE(path_.empty());
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    [[nodiscard]] fs::path const& path() const { return path_; }
    // UTF-8 text with the system's separators, as the program takes paths.
    [[nodiscard]] std::string operator/(std::string const& name) const {
        return textOf((path_ / pathOf(name)).make_preferred());
    }

private:
    fs::path path_;
};

// A path written with "/" in the system's own spelling ("\\" on Windows), as
// the program cleans the paths it is given.
inline std::string native(std::string const& path) {
    return textOf(pathOf(path).make_preferred());
}

// A path given as a path or as UTF-8 text.
struct PathArg {
    PathArg(fs::path p) : path(std::move(p)) {}
    PathArg(std::string const& utf8) : path(pathOf(utf8)) {}
    PathArg(char const* utf8) : path(pathOf(utf8)) {}
    fs::path path;
};

inline std::string readAll(PathArg const& p) {
    std::ifstream in(p.path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until the file (a log, a record a child writes) holds `text` past
// its first `from` bytes (what an earlier run wrote).
inline bool waitForText(PathArg const& p, std::string const& text, std::size_t from = 0,
                        std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return eventually([&] { return readAll(p).find(text, from) != std::string::npos; }, within);
}

inline void writeAll(PathArg const& p, std::string const& data) {
    fs::create_directories(p.path.parent_path());
    std::ofstream out(p.path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The program under test; its path comes from the build (VD_BINARY).
inline std::string programPath() {
    return VD_BINARY;
}

// Names the executable of a Process other than the program under test.
struct Program {
    std::string path;
};

// A child process with its output in files; killed when the object ends.
// The system side lives in support/posix or support/windows.
class Process {
public:
    // Starts `program args…` with stdout/stderr sent to files in `dir`.
    // `env` entries ("NAME=value") are added to (or replace) the environment.
    Process(std::vector<std::string> args, fs::path const& dir, std::vector<std::string> env = {})
        : Process(Program{programPath()}, std::move(args), dir, std::move(env)) {}

    Process(Program program, std::vector<std::string> args, fs::path const& dir, std::vector<std::string> env = {})
        : out_(dir / ("stdout-" + std::to_string(counter()))), err_(dir / ("stderr-" + std::to_string(counter()++))) {
        args.insert(args.begin(), program.path);
        handle_ = start(args, env);
        EXPECT_NE(handle_, 0) << "spawn " << program.path;
    }
    ~Process() { kill(); }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    // Exit status, or nullopt when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (handle_ != 0) {
            if (auto st = poll()) {
                status_ = st;
                handle_ = 0;
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    void kill() {
        if (handle_ != 0) {
            terminate();
            handle_ = 0;
        }
    }

    [[nodiscard]] std::string out() const { return readAll(out_); }
    [[nodiscard]] std::string err() const { return readAll(err_); }
    // The system's id of the running child (a pid), 0 once it ended.
    [[nodiscard]] std::int64_t pid() const;

    // Waits for the whole start-up banner, up to its closing rule, and
    // returns the port it names; 0 when the program ended or `timeout`
    // passed first. The banner comes out a line at a time, the address in
    // its third line: a test that reads the lines after it, or what the
    // program logs once the banner is out, cannot start on the address.
    int waitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string const address = "http://127.0.0.1:";
        std::string rule;
        for (int i = 0; i < 42; ++i) rule += "\u2500";
        int port = 0;
        eventually(
            [&] {
                std::string const o = out();
                auto at = o.find(address);
                auto close = at == std::string::npos ? at : o.find(rule, at);
                // The Windows program ends its lines with "\r\n".
                if (close != std::string::npos && o.find_first_of("\r\n", close) == close + rule.size()) {
                    port = std::atoi(o.c_str() + at + address.size());
                    return true;
                }
                return wait(std::chrono::milliseconds(0)).has_value();
            },
            timeout, std::chrono::milliseconds(10));
        return port;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    // Each system's part: the child's handle (0: none), its exit status
    // once it ended (reaping it), and killing it for good.
    std::intptr_t start(std::vector<std::string> const& args, std::vector<std::string> const& env);
    std::optional<int> poll();
    void terminate();

    fs::path out_;
    fs::path err_;
    std::intptr_t handle_ = 0;
    std::optional<int> status_;
};

// How many descriptors (Windows: handles) the process holds.
std::size_t openHandleCount();

// True when the run provides what the secret store needs: on Linux a
// Secret Service (the test script starts a private gnome-keyring for the
// run); Windows always has DPAPI.
bool keyringProvided();

// The run has one keyring and the program one key in it, which some tests
// delete on purpose. Tests in different executables run in parallel, so each
// keyring test holds this lock for its whole length; otherwise one test's
// deletion lands between another's encryption and decryption.
class KeyringLock {
public:
    KeyringLock();
    ~KeyringLock();
    KeyringLock(KeyringLock const&) = delete;
    KeyringLock& operator=(KeyringLock const&) = delete;

private:
    std::intptr_t handle_ = -1;
};

// Skips the test without a test keyring; otherwise holds the keyring lock
// until the end of the enclosing scope.
#define VD_REQUIRE_KEYRING()                                                                     \
    if (!::vd::test::keyringProvided()) GTEST_SKIP() << "no test keyring (run scripts/test.sh)"; \
    ::vd::test::KeyringLock const vdKeyringLock_

}  // namespace vd::test
