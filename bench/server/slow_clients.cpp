// How the loopback server answers its own page while other local clients
// misbehave: idle connections, connections that trickle a request head one
// line at a time, and oversized request bodies.
//
//   server_slow_clients <vidarium> [<another vidarium> …]
//
// Every binary gets a fresh "-no-open" process per scenario. A probe is one
// GET /api/status on a new connection, as the page's polling does; probes
// start every 500 ms for 15 s while the load runs, each waiting at most 60 s
// for its answer. The load keeps its connections open: whatever the server
// closes is opened again at once, as a determined client would.
//
// The body scenarios send one oversized POST each to a fresh process and read
// the peak resident memory (VmHWM) of the process afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include "platform/platform.h"
#include "support/deflate.h"
#include "support/loopback.h"

extern char** environ;

namespace {

using namespace vd;
using platform::SocketHandle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto probeEvery = 500ms;
constexpr auto probeFor = 15s;
constexpr auto probeTimeout = 60s;
constexpr auto trickleEvery = 2s;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

SocketHandle connectTo(int port) {
    return platform::connectLoopback(static_cast<std::uint16_t>(port)).value_or(platform::invalidSocket);
}

// One GET /api/status on a fresh connection: milliseconds to a complete
// answer, or a negative value when none came within the probe time-out.
double probe(int port) {
    auto t0 = Clock::now();
    bool ok = bench::statusAnswered(port, probeTimeout);
    return ok ? msSince(t0) : -1;
}

class Program {
public:
    Program(std::string const& binary, std::string const& dir) : port_(platform::freeLoopbackPort().value_or(0)) {
        std::string portArg = "-port=" + std::to_string(port_);
        std::string cfg = dir + "/cfg-" + std::to_string(port_);
        char const* args[] = {binary.c_str(), "-no-open", portArg.c_str(), "-config-dir", cfg.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, const_cast<char**>(args), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        auto t0 = Clock::now();
        while (pid_ > 0 && probe(port_) < 0 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(10ms);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] int port() const { return port_; }
    // Peak resident memory so far, in MiB.
    [[nodiscard]] double peakMiB() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        return -1;
    }

private:
    int port_;
    pid_t pid_ = -1;
};

// Connections held open against the server until stopped: `idle` ones that
// never send a byte and `trickling` ones that send a request line and then
// one more header line every two seconds, never ending the head.
class Load {
public:
    Load(int port, int idle, int trickling) : port_(port) {
        for (int i = 0; i < idle; ++i) conns_.push_back({platform::invalidSocket, false, {}, 0});
        for (int i = 0; i < trickling; ++i) conns_.push_back({platform::invalidSocket, true, {}, 0});
        for (auto& c : conns_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Load() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) platform::closeSocket(c.socket);
    }
    [[nodiscard]] long reopened() const { return reopened_; }

private:
    struct Conn {
        SocketHandle socket;
        bool trickle;
        Clock::time_point next;
        int lines;
    };

    void open(Conn& c) {
        platform::closeSocket(c.socket);
        c.socket = connectTo(port_);
        c.lines = 0;
        c.next = Clock::now();
        if (c.socket != platform::invalidSocket && c.trickle) bench::sendAll(c.socket, "GET /api/status HTTP/1.1\r\n");
    }

    void run() {
        std::vector<platform::PollItem> items(conns_.size());
        while (!stop_) {
            for (size_t i = 0; i < conns_.size(); ++i)
                items[i] = {conns_[i].socket, conns_[i].socket != platform::invalidSocket, false, false};
            platform::pollSockets(items, 100ms);
            auto now = Clock::now();
            for (size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                // Ready to read: the server answered or closed; either way it is done with this one.
                bool closed = c.socket == platform::invalidSocket || items[i].ready;
                if (!closed && c.trickle && now >= c.next) {
                    std::string line = "X-Slow-" + std::to_string(c.lines++) + ": 0123456789\r\n";
                    closed = !bench::sendAll(c.socket, line);
                    c.next = now + trickleEvery;
                }
                if (closed) {
                    open(c);
                    ++reopened_;
                }
            }
        }
    }

    int port_;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

struct Figures {
    double median = -1, max = -1;
    int answered = 0, probes = 0;
    long reopened = 0;
};

Figures probeUnderLoad(std::string const& binary, std::string const& dir, int idle, int trickling) {
    Program p(binary, dir);
    Figures f;
    {
        Load load(p.port(), idle, trickling);
        std::this_thread::sleep_for(1s);  // let the load settle in
        std::vector<double> ms;
        std::vector<std::thread> probes;
        std::mutex mu;
        auto t0 = Clock::now();
        while (Clock::now() - t0 < probeFor) {
            probes.emplace_back([&] {
                double v = probe(p.port());
                std::lock_guard lock(mu);
                ms.push_back(v);
            });
            std::this_thread::sleep_for(probeEvery);
        }
        for (auto& t : probes) t.join();
        f.reopened = load.reopened();
        f.probes = static_cast<int>(ms.size());
        // Unanswered probes count as longer than any answer.
        for (double& v : ms)
            if (v < 0)
                v = std::numeric_limits<double>::infinity();
            else
                ++f.answered;
        std::sort(ms.begin(), ms.end());
        if (!ms.empty()) {
            f.median = ms[ms.size() / 2];
            f.max = ms.back();
        }
    }
    return f;
}

struct BodyFigures {
    std::string status;  // the answer's status line, or what went wrong
    double peakMiB = -1;
};

// POSTs `body` to /api/cookie and reads the answer; the peak memory of the
// process afterwards.
BodyFigures postBody(std::string const& binary, std::string const& dir, std::string const& body,
                     std::string const& extraHeaders) {
    Program p(binary, dir);
    BodyFigures f;
    SocketHandle s = connectTo(p.port());
    if (s == platform::invalidSocket) return {"no connection", -1};
    std::string head = "POST /api/cookie HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       extraHeaders + "Connection: close\r\n\r\n";
    std::thread reader([&] {
        std::string answer = bench::readAnswer(s, 60s);
        f.status = answer.empty() ? "no answer" : answer.substr(0, answer.find('\r'));
        if (auto at = answer.find("\r\n\r\n"); at != std::string::npos) {
            std::string env = answer.substr(at + 4);
            while (!env.empty() && env.back() == '\n') env.pop_back();
            f.status += " " + env;
        }
    });
    bool sent = bench::sendAll(s, head) && bench::sendAll(s, body);
    reader.join();
    platform::closeSocket(s);
    if (!sent) f.status += " (body cut off)";
    std::this_thread::sleep_for(200ms);
    f.peakMiB = p.peakMiB();
    return f;
}

std::string ms(double v) {
    if (v < 0) return "-";
    if (std::isinf(v)) return "> " + std::to_string(probeTimeout.count() * 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <vidarium> [<another vidarium> …]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vidarium-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::vector<std::string> binaries(argv + 1, argv + argc);

    struct Scenario {
        char const* name;
        int idle, trickling;
    };
    Scenario const scenarios[] = {
        {"quiet", 0, 0},
        {"200 idle", 200, 0},
        {"16 trickling", 0, 16},
        {"200 idle + 16 trickling", 200, 16},
        {"600 idle + 16 trickling", 600, 16},
    };
    std::printf("GET /api/status on a new connection every %lld ms for %lld s; at most %lld s each\n",
                static_cast<long long>(probeEvery.count()), static_cast<long long>(probeFor.count()),
                static_cast<long long>(probeTimeout.count()));
    std::printf("%-26s %-36s %9s %9s %10s %9s\n", "load", "binary", "median ms", "max ms", "answered", "reopened");
    for (auto const& s : scenarios) {
        for (auto const& b : binaries) {
            Figures f = probeUnderLoad(b, dir, s.idle, s.trickling);
            std::printf("%-26s %-36s %9s %9s %5d/%-4d %9ld\n", s.name, b.c_str(), ms(f.median).c_str(),
                        ms(f.max).c_str(), f.answered, f.probes, f.reopened);
            std::fflush(stdout);
        }
    }

    std::printf("\none oversized POST /api/cookie, then the peak resident memory of the process\n");
    std::printf("%-26s %-36s %9s  %s\n", "body", "binary", "peak MiB", "answer");
    std::string plain(100u << 20, 'x');
    std::string bomb = test::deflateZeros(256u << 20, 16 + MAX_WBITS);
    struct Body {
        std::string name;
        std::string const* body;
        std::string headers;
    };
    Body const bodies[] = {
        {"100 MiB plain", &plain, ""},
        {"gzip " + std::to_string(bomb.size() >> 10) + " KiB → 256 MiB", &bomb, "Content-Encoding: gzip\r\n"},
    };
    for (auto const& b : bodies) {
        for (auto const& bin : binaries) {
            BodyFigures f = postBody(bin, dir, *b.body, b.headers);
            std::printf("%-26s %-36s %9.1f  %s\n", b.name.c_str(), bin.c_str(), f.peakMiB, f.status.c_str());
            std::fflush(stdout);
        }
    }
    std::string rm = "rm -rf '" + dir + "'";
    (void)!std::system(rm.c_str());
    return 0;
}
