#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "download/download.h"
#include "net/net.h"
#include "service/service.h"
#include "support/media_host.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::MediaHost;
using Mode = MediaHost::Mode;

std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Ticks every few real milliseconds while claiming three seconds passed:
// whatever a throttled host manages in that time looks hopelessly slow.
// Three seconds of the watcher's time pass in `period` of real time.
class FastTicker final : public StallTicker {
public:
    explicit FastTicker(std::chrono::milliseconds period = 20ms) : period_(period) {}
    bool next(StopSignal& stop) override {
        now_ += 3.0;
        return !stop.waitUntil(std::chrono::steady_clock::now() + period_);
    }
    double now() override { return now_; }

private:
    std::chrono::milliseconds period_;
    double now_ = 0;
};

// Captures the log for the length of a test.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            text_.append(line);
        });
    }
    ~LogCapture() { setLogSink(nullptr); }
    [[nodiscard]] std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    [[nodiscard]] size_t count(std::string const& needle) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::string text_;
};

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        env_.makeTicker = [] { return std::make_unique<FastTicker>(); };
        env_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
        env_.idleLimit = 60s;
    }

    // What the pipeline sends: the cookie and the referer (the user agent is the client's own).
    Request req() const {
        Request r;
        r.cookie = cookie_;
        r.referer = "https://www.bilibili.com/video/BV1xx411c7mD/";
        return r;
    }

    std::string path() const { return box_ / "out.m4s"; }
    std::string file() const { return test::readAll(path()); }

    // Opens the output like the switching loop does, pre-filled with `prefix`.
    platform::File openWith(std::string const& prefix) {
        test::writeAll(path(), prefix);
        auto f = platform::File::openOwned(path());
        EXPECT_TRUE(f) << f.error().text();
        return f ? std::move(*f) : platform::File();
    }

    net::Client net_;
    std::string cookie_;
    test::Sandbox box_;
    DownloadEnv env_;
    std::vector<long> sleeps_;
};

TEST_F(DownloadTest, SegmentOutcomes) {
    std::string const data = randomBytes(1000000);
    MediaHost host;
    host.put("/v.m4s", data);
    // How the host serves, without the string of a redirect: a table of
    // strings in aggregates is where GCC 12 at -O3 sees uninitialised use.
    struct Serve {
        Mode mode = Mode::Normal;
        int status = 200;
        std::int64_t limit = 0;
    };
    struct Case {
        char const* name;
        Serve behaviour;
        std::int64_t offset;
        std::int64_t size;
        std::string error;  // prefix; empty for success
        std::int64_t firstProgress;
        std::string range;
    };
    Case const cases[] = {
        {"full", {}, 0, 1000000, "", 0, ""},
        {"resume", {}, 400000, 1000000, "", 400001, "bytes=400000-"},
        {"range ignored", {Mode::IgnoreRange}, 400000, 1000000, "", 0, "bytes=400000-"},
        {"416 on resume", {Mode::Status, 416}, 400000, 400000, "服务器返回 HTTP 416", -1, "bytes=400000-"},
        {"404 on resume", {Mode::Status, 404}, 400000, 400000, "服务器返回 HTTP 404", -1, "bytes=400000-"},
        {"403 fresh", {Mode::Status, 403}, 0, 0, "服务器返回 HTTP 403", -1, ""},
        {"206 without range", {Mode::Always206}, 0, 0, "服务器返回 HTTP 206", -1, ""},
        {"206 from another offset",
         {Mode::WrongRange},
         400000,
         400000,
         "服务器返回的 Content-Range 与请求不符",
         -1,
         "bytes=400000-"},
        {"cut short", {Mode::CloseEarly, 0, 600000}, 0, 600000, "下载中断: ", 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MediaHost::Behaviour b;
        b.mode = c.behaviour.mode;
        b.status = c.behaviour.status;
        b.limit = c.behaviour.limit;
        host.behave(b);
        size_t before = host.requests().size();
        std::string const prefix = data.substr(0, static_cast<size_t>(c.offset));
        auto fd = openWith(prefix);
        std::vector<std::int64_t> calls;
        ProgressFn progress = [&](std::int64_t n) { calls.push_back(n); };
        SegmentResult r = downloadSegment(net_, fd, host.url("/v.m4s"), req(), c.offset, false, progress, env_);
        (void)fd.close();
        EXPECT_EQ(r.size, c.size);
        if (c.error.empty()) {
            ASSERT_FALSE(r.error) << r.error->text();
            EXPECT_EQ(file(), data);
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->text().rfind(c.error, 0), 0u) << r.error->text();
            // Whatever arrived stays; a refused answer leaves the file as it was.
            EXPECT_EQ(file(), c.size > c.offset ? data.substr(0, static_cast<size_t>(c.size)) : prefix);
        }
        if (c.firstProgress >= 0) {
            ASSERT_FALSE(calls.empty());
            if (c.firstProgress == 0)
                EXPECT_EQ(calls.front(), 0);
            else
                EXPECT_GE(calls.front(), c.firstProgress);
            // Every write is told, so the page never lags what is on disk.
            for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i], calls[i - 1]);
            EXPECT_EQ(calls.back(), c.size);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        auto reqs = host.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        auto const& h = reqs.back().headers;
        EXPECT_EQ(h.count("range") ? h.at("range") : "", c.range);
    }
}

TEST_F(DownloadTest, RangeIgnoredIsLoggedWithTheHost) {
    LogCapture log;
    MediaHost host;
    host.put("/a", randomBytes(2000));
    host.behave({Mode::IgnoreRange});
    auto fd = openWith(std::string(500, 'z'));
    auto r = downloadSegment(net_, fd, host.url("/a"), req(), 500, false, nullptr, env_);
    (void)fd.close();
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.size, 2000);
    EXPECT_NE(log.text().find("[下载] 127.0.0.1:" + host.url("").substr(17) + " 不支持断点续传，改为从头下载"),
              std::string::npos)
        << log.text();
}

TEST_F(DownloadTest, SegmentFailuresBeforeAnyAnswer) {
    auto fd = openWith("abc");
    auto bad = downloadSegment(net_, fd, "http://[::1", req(), 3, false, nullptr, env_);
    EXPECT_EQ(bad.size, 3);
    ASSERT_TRUE(bad.error);
    // Nothing listens on port 9 of 127.0.0.1 (the discard service is not run).
    auto refused = downloadSegment(net_, fd, "http://127.0.0.1:9/x", req(), 3, false, nullptr, env_);
    (void)fd.close();
    EXPECT_EQ(refused.size, 3);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->text().rfind("连接失败: ", 0), 0u) << refused.error->text();
    EXPECT_EQ(file(), "abc");
}

TEST_F(DownloadTest, SendsTheServiceHeadersAndTheCookieOnlyWhenSet) {
    MediaHost host;
    host.put("/a", "data");
    for (std::string cookie : {"", "SESSDATA=abc; bili_jct=x"}) {
        cookie_ = cookie;
        auto fd = openWith("");
        ASSERT_FALSE(downloadSegment(net_, fd, host.url("/a"), req(), 0, false, nullptr, env_).error);
        (void)fd.close();
        auto h = host.requests().back().headers;
        EXPECT_EQ(h["user-agent"].rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u);
        EXPECT_EQ(h["referer"], req().referer);
        EXPECT_EQ(h.count("cookie") ? h["cookie"] : "", cookie);
        EXPECT_EQ(h.count("accept"), 0u);
        EXPECT_EQ(h.count("accept-encoding"), 0u);
    }
}

TEST_F(DownloadTest, WatcherStopsASlowTransferAndKeepsWhatArrived) {
    std::string const data = randomBytes(3000000);
    MediaHost host;
    host.put("/v", data);
    host.behave({Mode::Throttle, 200, 0, 400000});
    auto fd = openWith("");
    auto r = downloadSegment(net_, fd, host.url("/v"), req(), 0, true, nullptr, env_);
    (void)fd.close();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(isTooSlow(*r.error)) << r.error->text();
    EXPECT_EQ(r.error->text(), "速度长时间过低");
    EXPECT_GT(r.size, 0);
    EXPECT_LT(r.size, 3000000);
    EXPECT_EQ(file(), data.substr(0, static_cast<size_t>(r.size)));
}

TEST_F(DownloadTest, OneAddressIsNeverWatched) {
    std::string const data = randomBytes(300000);
    MediaHost host;
    host.put("/v", data);
    host.behave({Mode::Throttle, 200, 0, 600000});
    auto r = downloadSmart(net_, {host.url("/v")}, path(), req(), nullptr, env_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 300000);
    EXPECT_EQ(file(), data);
}

TEST_F(DownloadTest, ALostConnectionIsWaitedOutAndTheFileGoesOnFromItsBytes) {
    std::string const data = randomBytes(1000000);
    MediaHost host;
    host.put("/v", data);
    host.behave({Mode::CloseEarly, 0, 600000});
    std::vector<long> waits;
    DownloadReport report;
    report.waiting = [&](std::chrono::seconds s) { waits.push_back(static_cast<long>(s.count())); };
    auto r = downloadWithRetry(net_, {host.url("/v")}, path(), req(), nullptr, env_, false, &report);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(file(), data);
    // One probe after one pause, no pause between counted runs, and the
    // second transfer asks only for what is missing.
    EXPECT_EQ(sleeps_, std::vector<long>{5000});
    EXPECT_EQ(waits, (std::vector<long>{0, 0}));
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs.back().headers.count("range") ? reqs.back().headers.at("range") : "", "bytes=600000-");
}

TEST_F(DownloadTest, ANetworkThatNeverComesBackEndsInASentenceAfterThePatience) {
    env_.networkPatience = 20s;
    env_.probeEvery = 5s;
    std::vector<long> waits;
    DownloadReport report;
    report.waiting = [&](std::chrono::seconds s) { waits.push_back(static_cast<long>(s.count())); };
    auto r = downloadWithRetry(net_, {"http://127.0.0.1:9/v"}, path(), req(), nullptr, env_, false, &report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence(), networkGoneText);
    EXPECT_TRUE(r.error().has(unreachableTag));
    EXPECT_EQ(waits, (std::vector<long>{0, 5, 10, 15, 20}));
    EXPECT_EQ(sleeps_, (std::vector<long>{5000, 5000, 5000, 5000})) << "no run counted, no run pause";

    // Cancelled while it waits: cancelled, not the outage.
    std::atomic<bool> cancel{false};
    Request cancelled = req();
    cancelled.cancel = &cancel;
    env_.sleep = [&](std::chrono::milliseconds) { cancel = true; };
    auto c = downloadWithRetry(net_, {"http://127.0.0.1:9/v"}, path(), cancelled, nullptr, env_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), cancelledText);
}

TEST_F(DownloadTest, TwoFailingAddressesAlternateSevenTimes) {
    LogCapture log;
    MediaHost a("127.0.0.1"), b("127.0.0.2");
    for (auto* h : {&a, &b}) {
        h->put("/v", "x");
        h->behave({Mode::Status, 403});
    }
    auto r = downloadSmart(net_, {a.url("/v"), b.url("/v")}, path(), req(), nullptr, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "服务器返回 HTTP 403");
    EXPECT_EQ(a.requests().size(), 4u);
    EXPECT_EQ(b.requests().size(), 3u);
    EXPECT_EQ(log.count("出错（服务器返回 HTTP 403），换用下一个地址"), 6u);
    EXPECT_NE(log.text().find("（已续下 0 字节，第 6 次换源）"), std::string::npos);
}

TEST_F(DownloadTest, ThreeRunsOverThreeRefusingHostsMakeTwentyOneTransfers) {
    MediaHost a("127.0.0.1"), b("127.0.0.2"), c("127.0.0.3");
    for (auto* h : {&a, &b, &c}) {
        h->put("/v", "x");
        h->behave({Mode::Status, 403});
    }
    auto r = downloadWithRetry(net_, {a.url("/v"), b.url("/v"), c.url("/v")}, path(), req(), nullptr, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "重试 3 次仍失败: 服务器返回 HTTP 403");
    EXPECT_EQ(a.requests().size() + b.requests().size() + c.requests().size(), 21u);
    EXPECT_EQ(a.requests().size(), 9u);
    EXPECT_EQ(sleeps_, (std::vector<long>{2000, 4000}));

    sleeps_.clear();
    auto empty = downloadWithRetry(net_, {}, path(), req(), nullptr, env_);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "重试 3 次仍失败: 没有可用的下载地址");
    EXPECT_EQ(sleeps_, (std::vector<long>{2000, 4000}));
}

TEST_F(DownloadTest, AStalledSourceIsLeftAndTheNextResumesWhereItStopped) {
    LogCapture log;
    std::string const data = randomBytes(2000000);
    MediaHost a("127.0.0.1"), b("127.0.0.2");
    a.put("/v", data);
    b.put("/v", data);
    a.behave({Mode::Stall, 200, 700000});
    // Ticks long enough for the bytes before the stall to arrive on a busy
    // machine: the switch must come after them, not amid them.
    env_.makeTicker = [] { return std::make_unique<FastTicker>(250ms); };
    std::vector<std::int64_t> calls;
    auto r = downloadSmart(
        net_, {a.url("/v"), b.url("/v")}, path(), req(), [&](std::int64_t n) { calls.push_back(n); }, env_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2000000);
    EXPECT_EQ(file(), data);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0].headers["range"], "bytes=700000-");
    EXPECT_NE(log.text().find("速度过低，换用下一个地址（已续下 700000 字节，第 1 次换源）"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("[下载] 完成：2000000 字节，换源 1 次，耗时 "), std::string::npos);
    EXPECT_EQ(calls.front(), 0);
}

TEST_F(DownloadTest, AnyFaultSequenceEndingInSuccessGivesTheExactFile) {
    std::string const data = randomBytes(1500000, 42);
    using B = MediaHost::Behaviour;
    struct Case {
        char const* name;
        std::vector<B> hosts;
    };
    // Ticks long enough for a good host to deliver between them on a busy
    // machine: only the stalled host may look stalled.
    env_.makeTicker = [] { return std::make_unique<FastTicker>(250ms); };
    Case const cases[] = {
        {"cut, then good", {{Mode::CloseEarly, 0, 300000}, {}}},
        {"cut, cut, good", {{Mode::CloseEarly, 0, 300000}, {Mode::CloseEarly, 0, 400000}, {}}},
        {"cut, range ignored", {{Mode::CloseEarly, 0, 512345}, {Mode::IgnoreRange}}},
        {"refused, stalled, good", {{Mode::Status, 503}, {Mode::Stall, 0, 1000}, {}}},
        {"cut, 416, good", {{Mode::CloseEarly, 0, 1}, {Mode::Status, 416}, {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<MediaHost>> hosts;
        std::vector<std::string> urls;
        for (size_t i = 0; i < c.hosts.size(); ++i) {
            hosts.push_back(std::make_unique<MediaHost>("127.0.0." + std::to_string(i + 1)));
            hosts.back()->put("/v", data);
            hosts.back()->behave(c.hosts[i]);
            urls.push_back(hosts.back()->url("/v"));
        }
        auto r = downloadWithRetry(net_, urls, path(), req(), nullptr, env_);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, 1500000);
        EXPECT_TRUE(file() == data);
    }
}

TEST_F(DownloadTest, IdleLimitEndsASilentTransferButNeverAFlowingOne) {
    env_.idleLimit = 2s;
    std::string const data = randomBytes(200000);
    MediaHost host;
    host.put("/v", data);
    host.behave({Mode::Stall, 200, 5000});
    auto t0 = std::chrono::steady_clock::now();
    auto silent = downloadSmart(net_, {host.url("/v")}, path(), req(), nullptr, env_);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text().rfind("下载中断: ", 0), 0u) << silent.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // Slow but steady for longer than the idle limit.
    host.behave({Mode::Throttle, 200, 0, 50000});
    auto flowing = downloadSmart(net_, {host.url("/v")}, path(), req(), nullptr, env_);
    ASSERT_TRUE(flowing) << flowing.error().text();
    EXPECT_EQ(file(), data);
}

// Feeds the watcher a scripted series of samples: each tick advances the
// clock by `dt` seconds and sets the byte counter.
class ScriptedTicker final : public StallTicker {
public:
    struct Sample {
        double dt;
        std::int64_t written;
    };
    ScriptedTicker(transferState& state, std::vector<Sample> samples) : state_(state), samples_(std::move(samples)) {}
    bool next(StopSignal&) override {
        if (i_ >= samples_.size()) return false;
        now_ += samples_[i_].dt;
        state_.written = samples_[i_].written;
        ++i_;
        return true;
    }
    double now() override { return now_; }
    [[nodiscard]] size_t consumed() const { return i_; }

private:
    transferState& state_;
    std::vector<Sample> samples_;
    size_t i_ = 0;
    double now_ = 1000;
};

// Cumulative byte counts for speeds given in MiB/s over 3-second ticks.
std::vector<ScriptedTicker::Sample> atSpeeds(std::vector<double> mibPerSecond) {
    std::vector<ScriptedTicker::Sample> out;
    double total = 0;
    for (double s : mibPerSecond) {
        total += s * 1048576 * 3;
        out.push_back({3.0, static_cast<std::int64_t>(total)});
    }
    return out;
}

struct WatchOutcome {
    bool gaveUp;
    size_t ticks;
    size_t lowLines;
    size_t giveUpLines;
};

// `link` carries the best speed seen before this transfer.
WatchOutcome watch(std::vector<ScriptedTicker::Sample> samples, net::Client& link) {
    LogCapture log;
    transferState state;
    StopSignal stop;
    ScriptedTicker ticker(state, std::move(samples));
    bool gaveUp = false;
    watchStall(
        state, stop, [&] { gaveUp = true; }, ticker, link);
    return {gaveUp, ticker.consumed(), log.count("[下载] 速度偏低（"), log.count("[下载] 持续偏低（")};
}

// Over a link that has seen no faster transfer.
WatchOutcome watch(std::vector<ScriptedTicker::Sample> samples) {
    net::Client fresh;
    return watch(std::move(samples), fresh);
}

TEST(WatchStall, SamplesBetweenCriterionAndTwiceItDoNotClearStrikes) {
    auto o = watch(atSpeeds({0.4, 0.8, 0.4, 3.0}));
    EXPECT_TRUE(o.gaveUp);
    EXPECT_EQ(o.ticks, 3u);
    EXPECT_EQ(o.lowLines, 1u);
}

TEST(WatchStall, AFastSampleClearsStrikesAndTheNextLowOneIsLoggedAgain) {
    auto o = watch(atSpeeds({0.4, 1.2, 0.4, 1.2}));
    EXPECT_FALSE(o.gaveUp);
    EXPECT_EQ(o.ticks, 4u);
    EXPECT_EQ(o.lowLines, 2u);
}

TEST(WatchStall, WarmupSamplesAreNotJudged) {
    // Two quick ticks inside the first three seconds, both at zero speed.
    auto o = watch({{1.0, 0}, {1.0, 0}, {1.0, 0}});
    EXPECT_FALSE(o.gaveUp);
    EXPECT_EQ(o.lowLines, 1u) << "only the third tick, at three seconds, is judged";
}

TEST(WatchStall, ReturnsAtOnceWhenStopped) {
    transferState state;
    StopSignal stop;
    stop.raise();
    auto ticker = defaultDownloadEnv().makeTicker();
    auto t0 = std::chrono::steady_clock::now();
    net::Client link;
    watchStall(
        state, stop, [] { FAIL() << "must not give up"; }, *ticker, link);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(WatchStall, SteadyButFarBelowTheRecentBest) {
    net::Client link;
    link.noteSpeed(10485760);
    // 1,500,000 B/s against a criterion of 2,097,152 B/s.
    auto o = watch({{3.0, 4500000}, {3.0, 9000000}, {3.0, 13500000}}, link);
    EXPECT_TRUE(o.gaveUp);
    EXPECT_EQ(o.ticks, 2u);
    EXPECT_EQ(o.lowLines, 1u);
    EXPECT_EQ(o.giveUpLines, 1u);
    EXPECT_EQ(link.bestSpeed(), 10485760) << "a slower sample never lowers it";
}

TEST_F(DownloadTest, AFileNeverGrowsPastTheSizeLimit) {
    MediaHost host;
    host.put("/endless", randomBytes(300000));
    env_.sizeLimit = 100000;
    auto r = downloadSmart(net_, {host.url("/endless")}, path(), req(), nullptr, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "文件超过 100000 字节的上限");
    EXPECT_LE(file().size(), 100000u);
}

TEST_F(DownloadTest, RedirectsAreFollowedAndKeepTheRange) {
    std::string const data = randomBytes(300000);
    MediaHost target;
    target.put("/real", data);
    MediaHost edge;
    edge.put("/v", "");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        edge.behave({Mode::Redirect, status, 0, 0, target.url("/real")});
        auto fd = openWith(data.substr(0, 1000));
        auto r = downloadSegment(net_, fd, edge.url("/v"), req(), 1000, false, nullptr, env_);
        (void)fd.close();
        ASSERT_FALSE(r.error) << r.error->text();
        EXPECT_EQ(file(), data);
        EXPECT_EQ(target.requests().back().headers.at("range"), "bytes=1000-");
    }
}

TEST_F(DownloadTest, OnlyWebAddressesAreContactedEvenThroughARedirect) {
    MediaHost edge;
    edge.put("/v", "");
    for (std::string url : {"gopher://127.0.0.1:70/x", "file:///etc/passwd", "dict://127.0.0.1:2628/d",
                            "ftp://127.0.0.1:21/x", "ldap://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        auto direct = downloadSmart(net_, {url}, path(), req(), nullptr, env_);
        ASSERT_FALSE(direct);
        EXPECT_NE(direct.error().text().find("只允许 http 和 https"), std::string::npos) << direct.error().text();
        edge.behave({Mode::Redirect, 302, 0, 0, url});
        auto hop = downloadSmart(net_, {edge.url("/v")}, path(), req(), nullptr, env_);
        ASSERT_FALSE(hop);
        EXPECT_NE(hop.error().text().find("重定向到不支持的地址"), std::string::npos) << hop.error().text();
        EXPECT_EQ(file(), "");
    }
}

TEST(RealTicker, AStarvedWatcherSkipsTheTicksItMissedInsteadOfCatchingUp) {
    auto ticker = defaultDownloadEnv().makeTicker();
    StopSignal stop;
    ASSERT_TRUE(ticker->next(stop));
    // Starved for more than a tick: the next sample still comes a whole
    // tick later, not at once with a few microseconds of data behind it.
    std::this_thread::sleep_for(stallTick + 1s);
    double const before = ticker->now();
    ASSERT_TRUE(ticker->next(stop));
    EXPECT_GE(ticker->now() - before, 0.9 * std::chrono::duration<double>(stallTick).count());
}

TEST(Formatting, HumanSpeedBytesAndHost) {
    struct S {
        double in;
        char const* out;
    };
    for (auto [in, out] : {S{1048575, "1024 KB/s"}, S{1048576, "1.0 MB/s"}, S{1023.6, "1024 B/s"}, S{0, "0 B/s"},
                           S{1536, "2 KB/s"}, S{5.25 * 1048576, "5.2 MB/s"}})
        EXPECT_EQ(humanSpeed(in), out) << in;
    struct B {
        std::int64_t in;
        char const* out;
    };
    for (auto [in, out] : {B{1023, "1023 B"}, B{1024, "1 KB"}, B{1048576, "1.0 MB"}, B{0, "0 B"}, B{1535, "1 KB"}})
        EXPECT_EQ(humanBytes(in), out) << in;
    struct H {
        char const* in;
        char const* out;
    };
    for (auto [in, out] :
         {H{"https://upos-sz-mirrorcos.bilivideo.com/a/b.m4s?x=1", "upos-sz-mirrorcos.bilivideo.com"},
          H{"https://xy1x2x3x4xy.mcdn.bilivideo.cn:4483/v1/resource/1.m4s", "xy1x2x3x4xy.mcdn.bilivideo.cn:4483"},
          H{"not an address", "not an address"}, H{"", ""}})
        EXPECT_EQ(net::hostOf(in), out) << in;
}

}  // namespace
}  // namespace vd
