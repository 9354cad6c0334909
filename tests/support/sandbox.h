// Test helpers: a temporary folder that cleans up after itself, and a child
// process of the real program with its output captured.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace vd::test {

namespace fs = std::filesystem;

class Sandbox {
public:
    Sandbox() {
        std::string tmpl = (fs::temp_directory_path() / "vidarium-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = tmpl;
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    [[nodiscard]] fs::path const& path() const { return path_; }
    [[nodiscard]] std::string operator/(std::string const& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string readAll(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(fs::path const& p, std::string const& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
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

class Process {
public:
    // Starts `program args…` with stdout/stderr sent to files in `dir`.
    // `env` entries ("NAME=value") are added to (or replace) the environment.
    Process(std::vector<std::string> args, fs::path const& dir, std::vector<std::string> env = {})
        : Process(Program{programPath()}, std::move(args), dir, std::move(env)) {}

    Process(Program program, std::vector<std::string> args, fs::path const& dir, std::vector<std::string> env = {})
        : out_(dir / ("stdout-" + std::to_string(counter()))), err_(dir / ("stderr-" + std::to_string(counter()++))) {
        args.insert(args.begin(), program.path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('='));
            // A display would let error boxes block the test; none here.
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
            bool replaced = false;
            for (auto const& add : env)
                if (add.substr(0, add.find('=')) == name) replaced = true;
            if (!replaced) envStore.push_back(entry);
        }
        for (auto const& add : env) envStore.push_back(add);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Own session: no controlling terminal, like a program started from
        // the desktop.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        EXPECT_EQ(rc, 0) << "spawn " << argv[0];
        if (rc != 0) pid_ = -1;
    }
    ~Process() { kill(); }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    // Exit status, or nullopt when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    [[nodiscard]] std::string out() const { return readAll(out_); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string err() const { return readAll(err_); }

    // Waits for the banner and returns the port it names, or 0.
    int waitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string o = out();
            auto at = o.find("http://127.0.0.1:");
            if (at != std::string::npos) {
                auto end = o.find('/', at + 17);
                if (end != std::string::npos) return std::atoi(o.substr(at + 17, end - at - 17).c_str());
            }
            if (wait(std::chrono::milliseconds(0))) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True when the test run provides a Secret Service (the test script starts a
// private gnome-keyring for the run).
inline bool keyringProvided() {
    char const* v = std::getenv("VD_TEST_KEYRING");
    return v && std::string(v) == "1";
}

// The run has one keyring and the program one key in it, which some tests
// delete on purpose. Tests in different executables run in parallel, so each
// keyring test holds this lock (a file in the run's private runtime folder)
// for its whole length; otherwise one test's deletion lands between another's
// encryption and decryption.
class KeyringLock {
public:
    KeyringLock() {
        char const* dir = std::getenv("XDG_RUNTIME_DIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vidarium-test-keyring.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~KeyringLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyringLock(KeyringLock const&) = delete;
    KeyringLock& operator=(KeyringLock const&) = delete;

private:
    int fd_ = -1;
};

// Skips the test without a test keyring; otherwise holds the keyring lock
// until the end of the enclosing scope.
#define VD_REQUIRE_KEYRING()                                                                     \
    if (!::vd::test::keyringProvided()) GTEST_SKIP() << "no test keyring (run scripts/test.sh)"; \
    ::vd::test::KeyringLock const vdKeyringLock_

}  // namespace vd::test
