#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "service/service.h"
#include "service_fixture.h"
#include "settings/settings.h"
#include "support/sockets.h"

namespace vd {
namespace {

struct Probe : ApiErr {
    json::Value Data;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Probe& p) {
    return r.field("code", p.Code).field("message", p.Message).field("data", p.Data).result();
}

class ApiGetTest : public test::ServiceTest {
protected:
    static std::string view() { return svc_->base() + "/x/web-interface/view?bvid=BV1MU411S74a"; }
    Result<void> get(std::string const& url, Probe& p) { return limited_->apiGet(url, "https://ref.example/r/", p); }

    std::unique_ptr<ServiceClient> limited_ = clientWithin(std::chrono::seconds(20));
};

TEST_F(ApiGetTest, SendsTheHeadersAndTheCookieOnlyWhenSet) {
    Probe p;
    ASSERT_TRUE(get(view(), p));
    EXPECT_EQ(p.Code, 0);
    EXPECT_EQ(p.Data["bvid"], "BV1MU411S74a");

    // No '%' here: the fake's HTTP library percent-decodes header values.
    // RawRequestKeepsTheCookieBytes covers those.
    std::string const cookie = "SESSDATA=abc,123; bili_jct=x y;  buvid3=\"q\"";
    cookie_ = cookie;
    ASSERT_TRUE(get(view(), p));

    auto log = svc_->requests();
    ASSERT_EQ(log.size(), 2u);
    for (auto const& req : log) {
        EXPECT_EQ(req["headers"]["User-Agent"], net::browserUserAgent);
        EXPECT_EQ(req["headers"]["Referer"], "https://ref.example/r/");
        EXPECT_FALSE(req["headers"].contains("Accept-Encoding"));
        EXPECT_FALSE(req["headers"].contains("Accept")) << "no header of our own";
    }
    EXPECT_FALSE(log[0]["headers"].contains("Cookie"));
    EXPECT_EQ(log[1]["headers"]["Cookie"], cookie);
}

TEST_F(ApiGetTest, RawRequestKeepsTheCookieBytes) {
    int port = 0;
    test::net::Socket listening = test::net::listenOn("127.0.0.1", 1, port);
    ASSERT_NE(listening, test::net::noSocket);
    std::string raw;
    std::thread server([&] {
        test::net::Socket c = test::net::acceptFrom(listening);
        char buf[4096];
        while (raw.find("\r\n\r\n") == std::string::npos) {
            long n = test::net::receive(c, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"code\":0}";
        (void)test::net::sendAll(c, answer.data(), answer.size());
        test::net::closeSocket(c);
    });
    cookie_ = "SESSDATA=a%2Cb%2A; x=\"y z\"";
    Probe p;
    auto r = get("http://127.0.0.1:" + std::to_string(port) + "/x", p);
    server.join();
    test::net::closeSocket(listening);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(raw.find("\r\nCookie: SESSDATA=a%2Cb%2A; x=\"y z\"\r\n"), std::string::npos) << raw;
}

TEST_F(ApiGetTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
    cookie_ = "SESSDATA=a\r\nX-Injected: 1";
    Probe p;
    auto r = get(view(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "网络请求失败");
    EXPECT_EQ(r.error().text().find("SESSDATA"), std::string::npos) << "the cookie is never shown";
    EXPECT_TRUE(svc_->requests().empty());
}

TEST_F(ApiGetTest, KeepsTheConnectionBetweenCallsFromDifferentThreads) {
    Probe p;
    ASSERT_TRUE(get(view(), p));
    std::thread([&] { ASSERT_TRUE(get(view(), p)); }).join();
    auto log = svc_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["remotePort"], log[1]["remotePort"]);
}

TEST_F(ApiGetTest, FailureTexts) {
    struct Case {
        std::string what;
        nlohmann::ordered_json fault;
        std::string error;  // empty: success
    };
    constexpr std::int64_t cap = 8 * 1024 * 1024;
    Case const cases[] = {
        {"404 with a JSON body is not decoded", {{"status", 404}, {"body", R"({"code":0})"}}, "接口返回 HTTP 404"},
        {"204", {{"status", 204}, {"body", ""}}, "接口返回 HTTP 204"},
        {"not JSON", {{"status", 200}, {"body", "<!DOCTYPE html>"}}, "JSON 格式错误"},
        {"empty body", {{"status", 200}, {"body", ""}}, "内容为空"},
        {"exactly the cap", {{"hugeBytes", cap}}, ""},
        {"one byte over the cap is cut and fails", {{"hugeBytes", cap + 1}}, "JSON 格式错误"},
        {"refusal decodes fine", {{"code", -404}, {"message", "啥都木有"}}, ""},
        {"redirect followed", {{"redirect", "/pgc/view/web/season?ep_id=836401"}}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        svc_->reset();
        auto f = c.fault;
        f["path"] = "/x/web-interface/view";
        svc_->fault(f);
        Probe p;
        auto r = get(view(), p);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST_F(ApiGetTest, TimeLimitBeforeAndDuringTheBody) {
    // In the second case the limit has to run out after the headers came,
    // so it is seconds long. The service holds back far longer either way;
    // the client giving up, or the next reset, ends the hold.
    limited_ = clientWithin(std::chrono::seconds(3));
    Probe p;

    svc_->fault({{"path", "/x/web-interface/view"}, {"delayMs", 60000}});
    auto beforeHeaders = get(view(), p);
    ASSERT_FALSE(beforeHeaders);
    EXPECT_EQ(beforeHeaders.error().message(), "网络请求失败");
    ASSERT_NE(beforeHeaders.error().cause(), nullptr);
    EXPECT_NE(beforeHeaders.error().cause()->text().find("timed out"), std::string::npos)
        << beforeHeaders.error().text();

    svc_->reset();
    svc_->fault({{"path", "/x/web-interface/view"}, {"stallBodyMs", 60000}});
    auto duringBody = get(view(), p);
    ASSERT_FALSE(duringBody);
    EXPECT_EQ(duringBody.error().cause(), nullptr) << "the read error stands alone: " << duringBody.error().text();
    EXPECT_NE(duringBody.error().text().find("timed out"), std::string::npos) << duringBody.error().text();
}

// Keeps libcurl away from any proxy of the environment, so that each failure
// is this machine's own.
class NoProxy {
public:
    NoProxy() {
        for (auto name : {"no_proxy", "NO_PROXY"}) {
            char const* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            set(name, "*");
        }
    }
    ~NoProxy() {
        for (auto const& [name, value] : saved_) set(name.c_str(), value);
    }

private:
    static void set(char const* name, std::optional<std::string> const& value) {
#ifdef _WIN32
        (void)_putenv_s(name, value ? value->c_str() : "");  // "" removes it
#else
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
#endif
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ApiGetTest, NetworkFailuresSayWhatHappenedThenTheDetail) {
    NoProxy direct;
    // A listener that takes the connection and never answers.
    int port = 0;
    test::net::Socket silent = test::net::listenOn("127.0.0.1", 4, port);
    ASSERT_NE(silent, test::net::noSocket);
    std::string const silentPort = std::to_string(port);
    // A plain HTTP server that answers at once, whatever it was sent, and
    // hangs up: a TLS client gets a reply that is not TLS.
    int plain = 0;
    test::net::Socket plainListener = test::net::listenOn("127.0.0.1", 4, plain);
    ASSERT_NE(plainListener, test::net::noSocket);
    std::thread plainServer([&] {
        for (;;) {
            test::net::Socket c = test::net::acceptFrom(plainListener);
            if (c == test::net::noSocket) return;
            // The client's hello is read first: unread bytes at the close
            // would turn it into a reset.
            char hello[4096];
            (void)test::net::receive(c, hello, sizeof hello);
            std::string const answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)test::net::sendAll(c, answer.data(), answer.size());
            test::net::shutdownBoth(c);
            test::net::closeSocket(c);
        }
    });
    // Stops the server on every way out of the test, a failed assertion
    // included: a thread left joinable at its end would end the whole program.
    struct StopServer {
        test::net::Socket listener;
        std::thread& thread;
        ~StopServer() {
            test::net::shutdownBoth(listener);
            test::net::closeSocket(listener);
            thread.join();
        }
    } const stopServer{plainListener, plainServer};
    std::string const plainPort = std::to_string(plain);

    using std::chrono::milliseconds;
    struct Case {
        std::string what;
        std::string url;
        // The client's time limit: short where running out is the failure,
        // otherwise long enough for a busy machine to meet the failure itself.
        milliseconds limit;
        std::string said;    // the user's words, after "网络请求失败: "
        std::string detail;  // a piece of libcurl's own text after them
    };
    Case const cases[] = {
        {"time-out", "http://127.0.0.1:" + silentPort + "/x", milliseconds(500), "超时，对方没有在限定时间内应答",
         "timed out"},
        {"refused", "http://127.0.0.1:1/x", std::chrono::seconds(30), "连接被拒绝（对方没有在这个端口上提供服务）",
         "127.0.0.1"},
        {"DNS", "http://nonexistent.invalid/x", std::chrono::seconds(30),
         "无法解析域名（DNS 查询失败，请检查网络连接和地址）", "nonexistent.invalid"},
        {"TLS to a plain HTTP listener", "https://127.0.0.1:" + plainPort + "/x", std::chrono::seconds(30),
         "TLS 握手失败，无法建立安全连接", "SSL"},
    };
    for (auto const& [what, url, limit, said, detail] : cases) {
        SCOPED_TRACE(what);
        limited_ = clientWithin(limit);
        Probe p;
        auto r = get(url, p);
        ASSERT_FALSE(r);
        std::string const head = "网络请求失败: " + said + ": ";
        std::string const text = r.error().text();
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(detail, head.size()), std::string::npos) << text;
    }
    test::net::closeSocket(silent);
}

TEST_F(ApiGetTest, AddressAndConnectionErrors) {
    Probe p;
    auto bad = get("ht!tp://nowhere", p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cause(), nullptr) << bad.error().text();

    // A port nobody listens on: the fake's own port after it is gone is not
    // safe to reuse, so take port 1, which needs privileges to serve.
    auto refused = get("http://127.0.0.1:1/x", p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "网络请求失败");

    auto otherScheme = get("file:///etc/passwd", p);
    ASSERT_FALSE(otherScheme);
}

}  // namespace
}  // namespace vd
