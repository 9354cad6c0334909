// The real program as a user or the desktop starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "support/deflate.h"
#include "support/raw_http.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::Sandbox;

// Each test runs the real program in its own sandbox, with HOME and XDG_CONFIG_HOME inside it.
// Defaults such as the download folder therefore resolve under box_/home.
class ProgramTest : public ::testing::Test {
protected:
    std::string cfg() const { return box_ / "cfg"; }
    std::vector<std::string> env() const {
        return {"HOME=" + (box_ / "home"), "XDG_CONFIG_HOME=" + (box_ / "home/.config")};
    }
    // The -no-open and service-base arguments always come first, and a test's extra arguments are
    // appended after them.
    std::unique_ptr<Process> start(std::vector<std::string> extra = {}) {
        // Port 9 is closed: nothing ever reaches the real service.
        std::vector<std::string> args = {"-no-open", "-config-dir", cfg(), "-service-base", "http://127.0.0.1:9"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(args, box_.path(), env());
    }
    // GET when the body is empty, a JSON POST otherwise. A failed request records a failure and
    // yields an empty Value, so indexing into the result still runs.
    static json::Value call(int port, std::string const& path, std::string const& body = {}) {
        httplib::Client c("127.0.0.1", port);
        auto res = body.empty() ? c.Get(path.c_str()) : c.Post(path.c_str(), body, "application/json");
        EXPECT_TRUE(res) << path;
        return res ? json::Value::parse(res->body) : json::Value();
    }
    std::string log() const { return test::readAll(box_ / "cfg/vidarium.log"); }

    Sandbox box_;
};

// Help exits 0 and bad options exit 2. In both cases the usage goes to stderr, stdout stays empty,
// and no config folder is created.
TEST_F(ProgramTest, HelpAndBadOptionsExitBeforeLogging) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    Case const cases[] = {
        {{"-h"}, 0, "Usage of vidarium:"},
        {{"--help"}, 0, "Usage of vidarium:"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error"},
        {{"-port"}, 2, "flag needs an argument: -port"},
    };
    for (auto const& c : cases) {
        auto args = c.args;
        // The sandbox config dir is passed first, so any file the program did write would land
        // under cfg(). The final check can then prove that none was created.
        args.insert(args.begin(), "-config-dir=" + cfg());
        Process p(args, box_.path(), env());
        ASSERT_EQ(p.wait(), c.status) << args[0];
        std::string err = p.err();
        // Only the first stderr line is compared exactly; the usage text follows it, as the next
        // check shows.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
        EXPECT_NE(err.find("监听端口，0 表示自动选择空闲端口 (default 0)"), std::string::npos);
        EXPECT_EQ(p.out(), "");
    }
    EXPECT_FALSE(test::fs::exists(cfg())) << "nothing happens before the options are understood";
}

TEST_F(ProgramTest, ServesOnlyWithNoOpenAndWritesBannerAndLog) {
    // Both 0 and a negative value are expected to end in a listening port above zero, reported by
    // waitForPort.
    for (std::string port : {"0", "-5"}) {
        // Each run appends to the log: only this run's part counts.
        std::size_t const before = log().size();
        auto p = start({"-port", port});
        int actual = p->waitForPort();
        ASSERT_GT(actual, 0) << p->err();
        EXPECT_EQ(call(actual, "/api/status")["ok"], true);
        // A rule of 42 box-drawing characters frames the banner above and below.
        std::string const rule = [] {
            std::string r;
            for (int i = 0; i < 42; ++i) r += "\u2500";
            return r;
        }();
        // The banner holds the version, the URL with the port actually bound, the default download
        // folder under the sandbox home, the logged-out state and the log path.
        std::string const want = rule + "\n  Vidarium 0.2.2\n  已启动: http://127.0.0.1:" + std::to_string(actual) +
                                 "/\n  下载目录: " + (box_ / "home/Downloads/Vidarium") +
                                 "\n  登录状态: 未登录（画质受限）\n  日志文件: " + (box_ / "cfg/vidarium.log") + "\n" +
                                 rule + "\n";
        EXPECT_EQ(p->out(), want);
        // A 100 ms wait that returns no status means the process is still running.
        EXPECT_FALSE(p->wait(100ms)) << "keeps serving";
        // The log holds the banner, then time-stamped lines.
        EXPECT_TRUE(test::waitForText(box_ / "cfg/vidarium.log", " 已按 -no-open 启动，仅提供 HTTP 服务\n", before))
            << log();
        p->kill();
        std::string l = log().substr(before);
        EXPECT_NE(l.find(want), std::string::npos) << l;
        EXPECT_TRUE(test::fs::is_regular_file(box_ / "cfg/vidarium.log")) << "the folder is created by logging";
        // The log folder exists only because logging created it; a start with -no-open writes no
        // config.json.
        EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json")) << "start-up writes no settings";
    }
}

TEST_F(ProgramTest, PortInUseIsFatal) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the system pick a free loopback port, which getsockname reads back.
    // listen keeps the port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    auto p = start({"-port=" + std::to_string(port)});
    // The socket is closed only after the program has exited with status 1, so the port is busy
    // for its whole run.
    EXPECT_EQ(p->wait(), 1);
    ::close(fd);
    std::string const text =
        "端口被占用或无法监听：\nlisten tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
    std::string l = log();
    // The leading space stands after the timestamp that begins each log line.
    auto at = l.find(" [致命] 无法启动: " + text + "\n");
    EXPECT_NE(at, std::string::npos) << l;
    // Without a display the error box is written to stderr.
    EXPECT_NE(p->err().find("Vidarium \u2014 无法启动: " + text + "\n\n日志文件：\n" + (box_ / "cfg/vidarium.log")),
              std::string::npos)
        << p->err();
    EXPECT_EQ(p->out(), "") << "no banner after a failed start";

    // 70000 is above 65535, so the listen fails before any bind, with an invalid port error.
    auto big = start({"-port=70000"});
    EXPECT_EQ(big->wait(), 1);
    EXPECT_NE(log().find("listen tcp: address 70000: invalid port"), std::string::npos);
}

// The threshold is strict: a log of exactly 1048576 bytes stays in place, while 1048577 bytes is
// moved whole to .old and a new log is started.
TEST_F(ProgramTest, LogRotatesOnlyAboveOneMebibyte) {
    std::string const path = box_ / "cfg/vidarium.log";
    for (size_t size : {size_t{1048576}, size_t{1048577}}) {
        test::fs::remove(path);
        test::fs::remove(path + ".old");
        test::writeAll(path, std::string(size, 'x'));
        auto p = start();
        ASSERT_GT(p->waitForPort(), 0);
        p->kill();
        bool rotated = size > 1048576;
        EXPECT_EQ(test::fs::exists(path + ".old"), rotated) << size;
        if (rotated) {
            EXPECT_EQ(test::fs::file_size(path + ".old"), size);
            // A run of 64 x's serves as a probe: the new log must hold none of the old content.
            EXPECT_EQ(log().find(std::string(64, 'x')), std::string::npos);
        } else {
            // Without rotation the old bytes stay as the prefix and this run's lines are appended,
            // so the file grows.
            EXPECT_EQ(log().substr(0, size), std::string(size, 'x'));
            EXPECT_GT(test::fs::file_size(path), size);
        }
    }
}

// With -no-window and without -no-open, the program hands its URL to xdg-open. Without -console it
// also shows an explaining box, which lands on stderr when there is no display.
TEST_F(ProgramTest, WithoutWindowTheBrowserOpensAndTheBoxExplains) {
    // A stand-in for xdg-open records what the program asked to open.
    std::string const bin = box_ / "bin";
    test::writeAll(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (box_ / "opened") + "\"\n");
    test::fs::permissions(bin + "/xdg-open", test::fs::perms::owner_all);
    auto e = env();
    // The sandbox bin comes first in PATH, so this script is found before any system xdg-open.
    e.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    for (bool console : {false, true}) {
        test::fs::remove(box_ / "opened");
        std::vector<std::string> args = {"-no-window", "-config-dir", cfg()};
        if (console) args.push_back("-console");
        Process p(args, box_.path(), e);
        int port = p.waitForPort();
        ASSERT_GT(port, 0);
        // The stand-in creates the file before it writes the line: wait for the line.
        test::eventually([&] { return test::readAll(box_ / "opened").ends_with('\n'); }, 30s);
        // Exactly one line, so the URL with the bound port was opened exactly once.
        EXPECT_EQ(test::readAll(box_ / "opened"), "http://127.0.0.1:" + std::to_string(port) + "/\n");
        // The box follows the browser at once. With a console there is none,
        // and nothing after it to wait for: a box that came would come by now.
        std::string const box = "Vidarium 正在后台运行";
        if (console) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(p.err().find(box), std::string::npos) << p.err();
        } else {
            EXPECT_TRUE(test::eventually([&] { return p.err().find(box) != std::string::npos; }, 30s)) << p.err();
        }
        EXPECT_FALSE(p.wait(0ms)) << "keeps serving";
        if (console) {
            // The -console run is expected to log that the console was not attached.
            EXPECT_NE(log().find("控制台接入: false"), std::string::npos);
        }
    }
}

// Three starts share one sandbox. The first saves the cookie, the second restores it and toggles
// remember, and the third runs after the keyring key has been cleared.
TEST_F(ProgramTest, RememberedCookieSurvivesARestart) {
    VD_REQUIRE_KEYRING();
    std::string const secret = "remembered-secret-7f3a";
    {
        auto p = start();
        int port = p->waitForPort();
        ASSERT_GT(port, 0);
        // Remember is switched on first, so setting the cookie writes it, encrypted, to
        // cookie.bin.
        ASSERT_EQ(call(port, "/api/config", R"({"rememberCookie":true})"), json::Value({{"ok", true}}));
        ASSERT_EQ(call(port, "/api/cookie", R"({"cookie":")" + secret + "\"}"), json::Value({{"ok", true}}));
        auto s = call(port, "/api/status")["data"];
        EXPECT_EQ(s["hasCookie"], true);
        EXPECT_EQ(s["cookieSaved"], true);
    }
    // The stored file must not contain the cookie in readable form.
    EXPECT_EQ(test::readAll(box_ / "cfg/cookie.bin").find(secret), std::string::npos);
    {
        auto p = start();
        int port = p->waitForPort();
        ASSERT_GT(port, 0);
        EXPECT_NE(p->out().find("  登录状态: 已恢复（桌面密钥环加密存储）\n"), std::string::npos);
        auto s = call(port, "/api/status")["data"];
        EXPECT_EQ(s["hasCookie"], true);
        EXPECT_EQ(s["remember"], true);
        // Turning remember off deletes the file but keeps the login.
        ASSERT_EQ(call(port, "/api/config", R"({"rememberCookie":false})")["ok"], true);
        s = call(port, "/api/status")["data"];
        EXPECT_EQ(s["cookieSaved"], false);
        EXPECT_EQ(s["hasCookie"], true);
        ASSERT_EQ(call(port, "/api/config", R"({"rememberCookie":true})")["ok"], true);
        EXPECT_EQ(call(port, "/api/status")["data"]["cookieSaved"], true) << "the cookie in memory is written again";
    }
    // A blob under a key the keyring no longer holds: logged out, file kept.
    ASSERT_EQ(std::system("secret-tool clear purpose cookie-key"), 0);
    {
        auto p = start();
        int port = p->waitForPort();
        ASSERT_GT(port, 0);
        EXPECT_NE(p->out().find("  登录状态: 未登录（画质受限）\n"), std::string::npos);
        auto s = call(port, "/api/status")["data"];
        EXPECT_EQ(s["hasCookie"], false);
        // cookieSaved stays true because the unreadable file is kept, not deleted.
        EXPECT_EQ(s["cookieSaved"], true);
    }
    EXPECT_EQ(log().find(secret), std::string::npos) << "the cookie is never logged";
}

TEST_F(ProgramTest, CookieWarningWhenNoKeyringIsReachable) {
    auto e = env();
    // A bus address pointing at a socket that does not exist makes the keyring unreachable.
    e.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    Process p({"-no-open", "-config-dir", cfg(), "-service-base", "http://127.0.0.1:9"}, box_.path(), e);
    int port = p.waitForPort();
    ASSERT_GT(port, 0);
    auto r = call(port, "/api/config", R"({"rememberCookie":true})");
    // With no cookie in memory, turning remember on has nothing to encrypt, so it succeeds without
    // a warning.
    EXPECT_EQ(r, json::Value({{"ok", true}})) << "no cookie in memory, nothing to encrypt";
    r = call(port, "/api/cookie", R"({"cookie":"abc"})");
    ASSERT_EQ(r["ok"], true);
    std::string warn = r["data"]["warn"];
    EXPECT_EQ(warn.rfind("Cookie 已生效，但加密保存失败: 密钥环加密失败: 无法访问系统密钥环", 0), 0u) << warn;
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/cookie.bin")) << "never a plaintext fallback";
    EXPECT_EQ(call(port, "/api/status")["data"]["hasCookie"], true);
    r = call(port, "/api/config", R"({"rememberCookie":true})");
    // This time a cookie is in memory and encrypting it fails. The setting is still saved, with a
    // warning, and config.json records it as true.
    EXPECT_EQ(r["data"]["warn"].get<std::string>().rfind("设置已保存，但凭证加密失败: 密钥环加密失败: ", 0), 0u) << r;
    EXPECT_NE(test::readAll(box_ / "cfg/config.json").find("\"rememberCookie\": true"), std::string::npos);
}

// Peak resident memory of a running process in MiB, from /proc.
double peakMiB(pid_t pid) {
    // VmHWM is the resident-set high-water mark in kB, so dividing by 1024 gives MiB. The result
    // is -1 when the line is missing.
    std::string status = test::readAll("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atof(status.c_str() + at + 6) / 1024.0;
}

// 200 idle connections and 16 with headers that are never finished stay open while fresh polls are
// made.
TEST_F(ProgramTest, StatusIsAnsweredWhileHundredsOfConnectionsIdleOrTrickle) {
    auto p = start();
    int port = p->waitForPort();
    ASSERT_GT(port, 0) << p->err();
    std::vector<std::unique_ptr<test::RawConnection>> idle, trickling;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<test::RawConnection>(port));
    for (int i = 0; i < 16; ++i) {
        trickling.push_back(std::make_unique<test::RawConnection>(port));
        // Only the request line is sent, so the head is never complete.
        trickling.back()->send("GET /api/status HTTP/1.1\r\n");
    }
    // A header line every two seconds, never the end of the head; stopped
    // on every way out of the test.
    struct Feeder {
        std::atomic<bool> stop{false};
        std::thread thread;
        // The destructor stops and joins the thread, so it also ends when an ASSERT returns early
        // from the test.
        ~Feeder() {
            stop = true;
            thread.join();
        }
    } feeder;
    feeder.thread = std::thread([&] {
        for (int line = 0; !feeder.stop; ++line) {
            for (auto& c : trickling) c->send("X-Slow-" + std::to_string(line) + ": x\r\n");
            // Twenty 100 ms sleeps make the two-second gap. stop is checked between them, so the
            // destructor waits at most about 100 ms.
            for (int i = 0; i < 20 && !feeder.stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // The page polls on fresh connections; each poll must be answered well
    // within the bound, which is far above any answer time and far below
    // what a server that gives each connection a worker takes here.
    for (int i = 0; i < 5; ++i) {
        httplib::Client c("127.0.0.1", port);
        // These 10-second connect and read timeouts are the bound each poll must beat.
        c.set_connection_timeout(10);
        c.set_read_timeout(10);
        auto res = c.Get("/api/status");
        ASSERT_TRUE(res) << "poll " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(json::Value::parse(res->body)["ok"], true);
        std::this_thread::sleep_for(300ms);
    }
}

// A plain 256 MiB body must be answered 413, and a gzip body that inflates to 256 MiB must be
// answered 415. Neither may set the cookie, and the process's peak memory must stay below 128 MiB.
TEST_F(ProgramTest, OversizedAndCompressedBodiesAreNotTakenIntoMemory) {
    auto p = start();
    int port = p->waitForPort();
    ASSERT_GT(port, 0) << p->err();
    std::string const head = "POST /api/cookie HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\n";
    // 256u << 20 is 268435456 bytes, or 256 MiB.
    std::string const plain(256u << 20, ' ');
    // 256 MiB of zeros as about 250 KiB of gzip.
    std::string const bomb = test::deflateWith(std::string(256u << 20, '\0'), 16 + 15);
    struct Case {
        std::string name;
        std::string head;
        // Held by reference, so the 256 MiB bodies are not copied into each case. plain and bomb
        // outlive the array.
        std::string const& body;
        int status;
    };
    Case const cases[] = {
        {"256 MiB", head, plain, 413},
        {"gzip inflating to 256 MiB", head + "Content-Encoding: gzip\r\n", bomb, 415},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConnection conn(port);
        // The head is sent first, with a Content-Length equal to the real size of the body.
        ASSERT_TRUE(conn.send(c.head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"));
        // The whole body goes out as a client would send it, whether or not
        // the server still reads by then.
        std::thread sender([&] { (void)conn.send(c.body); });
        std::string answer = conn.readAnswer();
        sender.join();
        EXPECT_EQ(test::statusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(test::bodyOf(answer).rfind(R"({"ok":false,"error":)", 0), 0u) << answer.substr(0, 200);
    }
    // Neither rejected body set the cookie.
    EXPECT_EQ(call(port, "/api/status")["data"]["hasCookie"], false);
    // The idle program resides in about 14 MiB (near 70 under the address
    // sanitizer, whose shadow and quarantine grow with the program); holding
    // either body would take 256 MiB at least.
    EXPECT_LT(peakMiB(p->pid()), 128.0);
}

}  // namespace
}  // namespace vd
