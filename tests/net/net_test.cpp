#include <atomic>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/net.h"
#include "support/counting_listener.h"
#include "support/loopback_server.h"

namespace vd::net {
namespace {

// Takes every request the client sends through it (as an HTTP proxy sees
// them: absolute addresses in the request line) and answers it itself,
// noting which carried a Cookie header. "?to=X" answers with a redirect to X.
class RecordingProxy {
public:
    struct Seen {
        std::string target;
        bool cookie = false;
    };

    RecordingProxy()
        : server_([this](httplib::Server& s) {
              s.set_pre_routing_handler([this](httplib::Request const& req, httplib::Response& res) {
                  {
                      std::lock_guard lock(mu_);
                      seen_.push_back({req.method + " " + req.target, req.has_header("Cookie")});
                  }
                  if (auto to = req.get_param_value("to"); !to.empty()) {
                      res.status = 302;
                      res.set_header("Location", to);
                  } else {
                      res.set_content("ok", "text/plain");
                  }
                  return httplib::Server::HandlerResponse::Handled;
              });
          }) {}

    [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::vector<Seen> take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    test::LoopbackServer server_;
};

// Points libcurl's proxy variables at `proxy` for the life of the object.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::string const& proxy) {
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    ~ProxyEnvironment() {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTPS_PROXY");
    }
};

Options withCookie() {
    Options o;
    o.userAgent = "test";
    o.cookie = "SESSDATA=secret";
    o.timeout = std::chrono::seconds(5);
    return o;
}

TEST(CookieRule, OnlyOverHttpsOrToThisMachine) {
    RecordingProxy proxy;
    ProxyEnvironment env(proxy.address());
    Client client;
    struct Case {
        std::string url;
        bool allowed;
        int cookiesSeen;  // in clear, by the proxy
    };
    Case const cases[] = {
        // Inside a tunnel the proxy sees only CONNECT; the cookie is sent
        // (encrypted) to the host itself.
        {"https://api.example/x", true, 0},
        {"http://api.example/x", false, 0},
        {"http://127.0.0.1/x", true, 1},
        {"http://127.1.2.3:8080/x", true, 1},
        {"http://[::1]/x", true, 1},
        {"http://localhost/x", true, 1},
        {"http://LocalHost:1234/x", true, 1},
        {"http://localhost.evil.example/x", false, 0},
        {"http://127.evil.example/x", false, 0},
        {"http://127.0.0.1.nip.io/x", false, 0},
        {"http://127.0.0.1@evil.example/x", false, 0},
        {"http://127.0.0.1:80@evil.example/x", false, 0},
        {"http://evil.example#@127.0.0.1/x", false, 0},
        {"http://evil.example/127.0.0.1/x", false, 0},
        {"http://128.0.0.1/x", false, 0},
        {"http://127.0.0.256/x", false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cookieAllowed(c.url), c.allowed);
        (void)client.fetch(c.url, withCookie(), 1024);
        auto seen = proxy.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].cookie ? 1 : 0, c.cookiesSeen) << seen[0].target;
    }
}

TEST(CookieRule, ARedirectToAnotherOriginLosesTheCookieForGood) {
    RecordingProxy proxy;
    ProxyEnvironment env(proxy.address());
    Client client;
    struct Case {
        std::string first;
        std::vector<std::string> seen;  // request lines, in order
        std::vector<bool> cookies;
    };
    Case const cases[] = {
        {"http://127.0.0.1/a?to=/b", {"GET http://127.0.0.1/a?to=/b", "GET http://127.0.0.1/b"}, {true, true}},
        {"http://127.0.0.1/a?to=http://evil.example/b",
         {"GET http://127.0.0.1/a?to=http://evil.example/b", "GET http://evil.example/b"},
         {true, false}},
        // Loopback, but another host or port: another program's.
        {"http://127.0.0.1/a?to=http://127.0.0.2/b",
         {"GET http://127.0.0.1/a?to=http://127.0.0.2/b", "GET http://127.0.0.2/b"},
         {true, false}},
        {"http://127.0.0.1/a?to=http://127.0.0.1:8080/b",
         {"GET http://127.0.0.1/a?to=http://127.0.0.1:8080/b", "GET http://127.0.0.1:8080/b"},
         {true, false}},
        // Away and back again: dropped once, dropped for good.
        {"http://127.0.0.1/a?to=http://127.0.0.2/b%3Fto%3Dhttp://127.0.0.1/c",
         {"GET http://127.0.0.1/a?to=http://127.0.0.2/b%3Fto%3Dhttp://127.0.0.1/c",
          "GET http://127.0.0.2/b?to=http://127.0.0.1/c", "GET http://127.0.0.1/c"},
         {true, false, false}},
        // A relative address whose query names another site stays relative.
        {"http://127.0.0.1/a?to=/login%3Fnext%3Dhttps://x.example/",
         {"GET http://127.0.0.1/a?to=/login%3Fnext%3Dhttps://x.example/",
          "GET http://127.0.0.1/login?next=https://x.example/"},
         {true, true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.first);
        auto got = client.fetch(c.first, withCookie(), 1024);
        ASSERT_TRUE(got.reply) << got.error->text;
        auto seen = proxy.take();
        ASSERT_EQ(seen.size(), c.seen.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].target, c.seen[i]);
            EXPECT_EQ(seen[i].cookie, c.cookies[i]) << seen[i].target;
        }
    }
}

using test::CountingListener;

TEST(Schemes, NothingButHttpAndHttpsIsEverContacted) {
    CountingListener listener;
    Client client;
    std::string const hostPort = "127.0.0.1:" + std::to_string(listener.port());
    for (std::string scheme : {"gopher", "file", "dict", "ftp", "ldap", "telnet", "smb", "tftp", "scp"}) {
        SCOPED_TRACE(scheme);
        std::string url = scheme + "://" + hostPort + "/x";
        EXPECT_FALSE(parseAddress(url));
        auto got = client.fetch(url, withCookie(), 1024);
        ASSERT_TRUE(got.error);
        EXPECT_FALSE(got.error->answered);
        EXPECT_NE(got.error->text.find("只允许 http 和 https"), std::string::npos) << got.error->text;
    }
    EXPECT_EQ(listener.connections(), 0);
    // The listener itself is reachable: it is the scheme that kept us out.
    auto got = client.fetch("http://" + hostPort + "/x", withCookie(), 1024);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->body, "ok");
}

TEST(Fetch, CapsTheBodyAndReportsWhereAFailureHappened) {
    CountingListener listener;
    Client client;
    auto capped = client.fetch("http://127.0.0.1:" + std::to_string(listener.port()) + "/x", withCookie(), 1);
    ASSERT_TRUE(capped.reply);
    EXPECT_EQ(capped.reply->body, "o");
    EXPECT_TRUE(capped.reply->capped);
    auto refused = client.fetch("http://127.0.0.1:1/x", withCookie(), 1024);
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.error->answered);
}

TEST(SetCookie, KeptOnlyWhenAskedOnlyFromTheFinalAnswerAndBounded) {
    test::LoopbackServer const server([](httplib::Server& s) {
        s.Get("/hop", [](httplib::Request const&, httplib::Response& res) {
            res.set_header("Set-Cookie", "hop=1");
            res.set_redirect("/final");
        });
        s.Get("/final", [](httplib::Request const&, httplib::Response& res) {
            res.set_header("Set-Cookie", "first=1; Path=/; HttpOnly");
            res.set_header("Set-Cookie", "huge=" + std::string(maxSetCookieBytes, 'x'));
            for (int i = 0; i < 40; ++i) res.set_header("Set-Cookie", "c" + std::to_string(i) + "=v");
            res.set_content("ok", "text/plain");
        });
    });
    {
        // Closed before the server stops, so that no kept-alive connection holds it.
        Client client;
        std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hop";

        auto plain = client.fetch(url, withCookie(), 1024);
        ASSERT_TRUE(plain.reply);
        EXPECT_TRUE(plain.reply->head.setCookie.empty()) << "not asked for";

        Options o = withCookie();
        o.keepSetCookie = true;
        auto got = client.fetch(url, o, 1024);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->body, "ok");
        std::vector<std::string> want = {"first=1; Path=/; HttpOnly"};
        for (int i = 0; want.size() < maxSetCookies; ++i) want.push_back("c" + std::to_string(i) + "=v");
        EXPECT_EQ(got.reply->head.setCookie, want) << "the redirect's and the oversized value are dropped";
    }
}

TEST(KeepRedirect, TheRedirectIsTheAnswerAndNothingFurtherIsAsked) {
    std::atomic<int> finals{0};
    test::LoopbackServer const server([&](httplib::Server& s) {
        s.Get("/short", [](httplib::Request const&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "https://www.bilibili.com/video/BV1QdNneVETC?p=2");
            res.set_content("<a>moved</a>", "text/html");
        });
        s.Get("/relative", [](httplib::Request const&, httplib::Response& res) { res.set_redirect("/final"); });
        s.Get("/final", [&](httplib::Request const&, httplib::Response& res) {
            ++finals;
            res.set_content("ok", "text/plain");
        });
    });
    {
        Client client;
        std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
        Options o = withCookie();
        o.keepRedirect = true;

        auto off = client.fetch(base + "/short", o, 1024);
        ASSERT_TRUE(off.reply) << off.error->text;
        EXPECT_EQ(off.reply->head.status, 302);
        EXPECT_EQ(off.reply->head.location, "https://www.bilibili.com/video/BV1QdNneVETC?p=2");

        auto near = client.fetch(base + "/relative", o, 1024);
        ASSERT_TRUE(near.reply) << near.error->text;
        EXPECT_EQ(near.reply->head.status, 302);
        EXPECT_FALSE(near.reply->head.location.empty());
        EXPECT_EQ(finals.load(), 0) << "not even a redirect on the same server is followed";

        auto plain = client.fetch(base + "/final", o, 1024);
        ASSERT_TRUE(plain.reply);
        EXPECT_EQ(plain.reply->head.status, 200);
        EXPECT_TRUE(plain.reply->head.location.empty()) << "no redirect, no location";

        auto followed = client.fetch(base + "/relative", withCookie(), 1024);
        ASSERT_TRUE(followed.reply);
        EXPECT_EQ(followed.reply->body, "ok") << "without the option a redirect is followed as before";
        EXPECT_TRUE(followed.reply->head.location.empty());
    }
}

}  // namespace
}  // namespace vd::net
