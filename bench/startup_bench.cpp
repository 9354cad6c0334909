// Start-up latency and idle memory of the serving process.
//
//   startup_bench <path to vidarium> [runs]
//
// Each run starts "vidarium -no-open" on a free port with a fresh
// configuration folder, and measures the time from spawn until the first
// complete answer of GET /api/status. After the last run the process is left
// idle for a second and its memory is read from /proc.
//
// Most of that memory is pages of shared libraries, so the bench also starts
// itself as a "floor" process that only loads the libraries the idle
// vidarium had mapped (their constructors run, nothing else) and reads the
// same figures from it: the difference is what the program itself costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
    long rss = -1;   // KiB, every resident page, shared ones included
    long pss = -1;   // KiB, shared pages divided among the processes mapping them
    long anon = -1;  // KiB, memory not backed by a file: heap, stacks, library data written to
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        long v = std::atol(line.c_str() + line.find(':') + 1);
        if (line.rfind("Rss:", 0) == 0)
            m.rss = v;
        else if (line.rfind("Pss:", 0) == 0)
            m.pss = v;
        else if (line.rfind("Anonymous:", 0) == 0)
            m.anon = v;
    }
    return m;
}

// Shared objects mapped by a process, in the order of first appearance.
std::vector<std::string> librariesOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> libs;
    std::string line;
    while (std::getline(in, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") == std::string::npos || path.find("/ld-linux") != std::string::npos) continue;
        if (std::find(libs.begin(), libs.end(), path) == libs.end()) libs.push_back(path);
    }
    return libs;
}

// Floor mode: load the given libraries and wait to be killed.
int floorMain(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        if (!::dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) std::fprintf(stderr, "%s\n", ::dlerror());
    (void)!::write(1, "ready\n", 6);
    for (;;) ::pause();
}

Memory floorMemory(char const* self, std::vector<std::string> const& libs) {
    std::vector<char const*> args{self, "--floor"};
    for (auto const& l : libs) args.push_back(l.c_str());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, const_cast<char**>(args.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    char buf[8];
    (void)!::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Memory m = memoryOf(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return m;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--floor") == 0) return floorMain(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <vidarium> [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    char tmpl[] = "/tmp/vidarium-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::vector<double> ms;
    Memory idle;
    std::vector<std::string> libs;
    for (int i = 0; i < runs; ++i) {
        auto picked = vd::platform::freeLoopbackPort();
        if (!picked) {
            std::fprintf(stderr, "%s\n", picked.error().text().c_str());
            return 1;
        }
        int port = *picked;
        std::string cfg = dir + "/cfg" + std::to_string(i);
        std::string portArg = "-port=" + std::to_string(port);
        char const* args[] = {argv[1], "-no-open", portArg.c_str(), "-config-dir", cfg.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        auto t0 = Clock::now();
        if (posix_spawn(&pid, argv[1], &fa, nullptr, const_cast<char**>(args), environ) != 0) {
            std::perror("spawn");
            return 1;
        }
        posix_spawn_file_actions_destroy(&fa);
        while (!vd::bench::statusAnswered(port, std::chrono::seconds(10))) {
            if (Clock::now() - t0 > std::chrono::seconds(10)) {
                std::fprintf(stderr, "no answer within 10 s\n");
                ::kill(pid, SIGKILL);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (i == runs - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idle = memoryOf(pid);
            libs = librariesOf(pid);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string rm = "rm -rf '" + dir + "'";
    (void)!std::system(rm.c_str());
    std::sort(ms.begin(), ms.end());
    std::printf("runs                      %d\n", runs);
    std::printf("start → /api/status  min  %.1f ms\n", ms.front());
    std::printf("                     median %.1f ms\n", ms[ms.size() / 2]);
    std::printf("                     max  %.1f ms\n", ms.back());
    Memory floor = floorMemory(argv[0], libs);
    std::printf("idle memory, MiB          RSS %5.1f   PSS %5.1f   anonymous %4.1f\n", mib(idle.rss), mib(idle.pss),
                mib(idle.anon));
    std::printf("  its %zu libraries alone RSS %5.1f   PSS %5.1f   anonymous %4.1f\n", libs.size(), mib(floor.rss),
                mib(floor.pss), mib(floor.anon));
    std::printf("  the program's own share RSS %5.1f                anonymous %4.1f\n", mib(idle.rss - floor.rss),
                mib(idle.anon - floor.anon));
    bool fast = ms[ms.size() / 2] < 50.0;
    bool small = idle.rss > 0 && idle.rss < 10 * 1024;
    std::printf("target median < 50 ms: %s\n", fast ? "met" : "MISSED");
    std::printf("target RSS < 10 MiB:   %s\n", small ? "met" : "MISSED");
    bool ok = fast && small;
    return ok ? 0 : 1;
}
