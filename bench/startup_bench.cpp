// Start-up latency and idle memory of the serving process.
//
//   startup_bench <path to vidarium> [runs]
//
// Each run starts "vidarium -no-open" on a free port with a fresh
// configuration folder, and measures the time from spawn until the first
// complete answer of GET /api/status. After the last run the process is left
// idle for a second and its resident set size is read from /proc.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One GET /api/status; true when a full 200 answer with "ok":true came back.
bool statusAnswered(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\"ok\":true") != std::string::npos;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <vidarium> [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    char tmpl[] = "/tmp/vidarium-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::vector<double> ms;
    long rss = -1;
    for (int i = 0; i < runs; ++i) {
        int port = freePort();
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
        while (!statusAnswered(port)) {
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
            rss = rssKiB(pid);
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
    std::printf("idle resident memory      %.1f MiB\n", static_cast<double>(rss) / 1024.0);
    bool ok = ms[ms.size() / 2] < 50.0 && rss > 0 && rss < 10 * 1024;
    std::printf("targets (median < 50 ms, RSS < 10 MiB): %s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
