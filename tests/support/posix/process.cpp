// The POSIX side of the test helpers: child processes and the keyring lock.
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.h"

// The parent's environment, which start copies into the child's.
extern char** environ;

namespace vd::test {

// argv and envp point into strings that outlive posix_spawn. posix_spawn does no PATH search, so
// args[0] must be a path to the executable.
std::intptr_t Process::start(std::vector<std::string> const& args, std::vector<std::string> const& env) {
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // Each inherited variable whose name also appears in `env` is dropped, so that the `env` entry
    // appended below is the only one with that name.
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
    // stdin reads /dev/null; stdout and stderr go to out_ and err_, truncated at each start.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own session: no controlling terminal, like a program started from
    // the desktop.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // A failed spawn gives 0, the handle Process treats as no child.
    return rc == 0 ? static_cast<std::intptr_t>(pid) : 0;
}

std::optional<int> Process::poll() {
    int st = 0;
    auto pid = static_cast<pid_t>(handle_);
    // Any result other than the pid (still running, or an error) counts as not ended yet.
    if (::waitpid(pid, &st, WNOHANG) != pid) return std::nullopt;
    // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::int64_t Process::pid() const {
    return handle_;
}

// The blocking waitpid after SIGKILL reaps the child, so no zombie is left behind.
void Process::terminate() {
    auto pid = static_cast<pid_t>(handle_);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

// Counts the entries of /proc/self/fd except "." and ".."; the descriptor opendir holds is among
// those counted.
std::size_t openHandleCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

bool keyringProvided() {
    char const* v = std::getenv("VD_TEST_KEYRING");
    // Only the exact value "1" counts.
    return v && std::string(v) == "1";
}

KeyringLock::KeyringLock() {
    // A file in the run's private runtime folder.
    char const* dir = std::getenv("XDG_RUNTIME_DIR");
    // An unset or empty XDG_RUNTIME_DIR falls back to /tmp.
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vidarium-test-keyring.lock";
    // O_CLOEXEC keeps spawned children from inheriting the descriptor and with it the lock. If
    // open fails, handle_ becomes -1 and no lock is held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    handle_ = fd;
}

KeyringLock::~KeyringLock() {
    // Closing the descriptor releases the flock, letting the next waiting test in any process go
    // on.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace vd::test
