#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/net.h"
#include "support/counting_listener.h"
#include "support/loopback_server.h"

namespace vd::net {
namespace {

// Takes every request the client sends to it and answers it itself,
// noting the request line and which carried a Cookie header: as an HTTP
// proxy it sees absolute addresses ("GET http://host/x") and CONNECT
// requests, as the host itself paths ("GET /x"). "?to=X" answers with a
// redirect to X; a CONNECT is answered with `tunnelStatus`.
class RecordingProxy {
public:
    struct Seen {
        std::string target;
        bool cookie = false;
        std::string proxyAuthorization;
    };

    explicit RecordingProxy(char const* ip = "127.0.0.1", int tunnelStatus = 200)
        : ip_(ip),
          server_(
              [this, tunnelStatus](httplib::Server& s) {
                  s.set_pre_routing_handler([this, tunnelStatus](httplib::Request const& req, httplib::Response& res) {
                      {
                          std::lock_guard lock(mu_);
                          seen_.push_back({req.method + " " + req.target, req.has_header("Cookie"),
                                           req.get_header_value("Proxy-Authorization")});
                      }
                      if (req.method == "CONNECT") {
                          res.status = tunnelStatus;
                      } else if (auto to = req.get_param_value("to"); !to.empty()) {
                          res.status = 302;
                          res.set_header("Location", to);
                      } else {
                          res.set_content("ok", "text/plain");
                      }
                      return httplib::Server::HandlerResponse::Handled;
                  });
              },
              ip) {}

    [[nodiscard]] std::string hostPort() const { return ip_ + ":" + std::to_string(server_.port()); }
    [[nodiscard]] std::string address() const { return "http://" + hostPort(); }
    std::vector<Seen> take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::string ip_;
    std::mutex mu_;
    std::vector<Seen> seen_;
    test::LoopbackServer server_;
};

// Sets libcurl's proxy variables for the life of the object, and clears
// every one it does not set, so that the test's own environment plays no
// part.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::vector<std::pair<std::string, std::string>> const& vars = {}) {
        for (char const* name : names) ::unsetenv(name);
        for (auto const& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (char const* name : names) ::unsetenv(name);
    }

private:
    static constexpr char const* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

Options withCookie() {
    Options o;
    o.userAgent = "test";
    o.cookie = "SESSDATA=secret";
    o.timeout = std::chrono::seconds(30);
    return o;
}

Proxy via(std::string const& text) {
    auto p = parseProxy(text);
    EXPECT_TRUE(p) << text;
    return p ? *p : Proxy{};
}

TEST(CookieRule, OnlyOverHttpsOrToThisMachineAndNeverInClearThroughAProxy) {
    RecordingProxy proxy;
    ProxyEnvironment env({{"http_proxy", proxy.address()}, {"HTTPS_PROXY", proxy.address()}});
    Client client;
    struct Case {
        std::string url;
        bool allowed;  // straight to the host
    };
    Case const cases[] = {
        {"https://api.example/x", true},
        {"http://api.example/x", false},
        {"http://127.0.0.1/x", true},
        {"http://127.1.2.3:8080/x", true},
        {"http://[::1]/x", true},
        {"http://localhost/x", true},
        {"http://LocalHost:1234/x", true},
        {"http://localhost.evil.example/x", false},
        {"http://127.evil.example/x", false},
        {"http://127.0.0.1.nip.io/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"http://127.0.0.1:80@evil.example/x", false},
        {"http://evil.example#@127.0.0.1/x", false},
        {"http://evil.example/127.0.0.1/x", false},
        {"http://128.0.0.1/x", false},
        {"http://127.0.0.256/x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        bool const https = c.url.starts_with("https:");
        EXPECT_EQ(cookieAllowed(c.url), c.allowed);
        EXPECT_EQ(cookieAllowed(c.url, Proxy{Proxy::Mode::None}), c.allowed);
        // Through a proxy only TLS may carry it: the proxy of the settings…
        EXPECT_EQ(cookieAllowed(c.url, via("http://127.0.0.1:3128")), https);
        EXPECT_EQ(cookieAllowed(c.url, via("socks5h://127.0.0.1:1080")), https);
        // …or the environment's, which names one for http here.
        EXPECT_EQ(cookieAllowed(c.url, Proxy{}), https);
        // The environment's proxy sees the request (a CONNECT for https,
        // whose cookie would go inside the tunnel), never the cookie.
        (void)client.fetch(c.url, withCookie(), 1024);
        auto seen = proxy.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].cookie) << seen[0].target;
    }
}

TEST(CookieRule, OverPlainHttpItGoesOnlyWhereNoProxyIsInTheWay) {
    RecordingProxy origin;
    RecordingProxy proxy;
    std::string const url = origin.address() + "/x";
    std::string const host = "127.0.0.1";
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<Proxy> client;   // the client's setting; none: the system's
        std::optional<Proxy> request;  // the request's own
        bool proxied;                  // else straight to the origin, with the cookie
    };
    std::string const p = proxy.address();
    Proxy const none{Proxy::Mode::None};
    Case const cases[] = {
        {"no proxy anywhere", {}, {}, {}, false},
        {"http_proxy", {{"http_proxy", p}}, {}, {}, true},
        {"all_proxy", {{"all_proxy", p}}, {}, {}, true},
        {"ALL_PROXY", {{"ALL_PROXY", p}}, {}, {}, true},
        // libcurl ignores an upper-case HTTP_PROXY, and https_proxy is not
        // for plain http.
        {"HTTP_PROXY", {{"HTTP_PROXY", p}}, {}, {}, false},
        {"https_proxy only", {{"https_proxy", p}, {"HTTPS_PROXY", p}}, {}, {}, false},
        {"no_proxy names the host", {{"http_proxy", p}, {"no_proxy", "localhost, " + host}}, {}, {}, false},
        {"NO_PROXY names the host", {{"http_proxy", p}, {"NO_PROXY", host}}, {}, {}, false},
        {"no_proxy is *", {{"http_proxy", p}, {"no_proxy", "*"}}, {}, {}, false},
        {"no_proxy names another host", {{"http_proxy", p}, {"no_proxy", "example.com,127.0.0.2"}}, {}, {}, true},
        {"none ignores the environment", {{"http_proxy", p}, {"all_proxy", p}}, none, {}, false},
        {"a proxy of the settings", {}, via(p), {}, true},
        {"a proxy of the settings, no_proxy naming the host", {{"no_proxy", host}}, via(p), {}, true},
        {"a request's own proxy", {}, none, via(p), true},
        {"a request's own none", {{"http_proxy", p}}, via(p), none, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyEnvironment env(c.env);
        Client client;
        if (c.client) client.setProxy(*c.client);
        Options o = withCookie();
        o.proxy = c.request;
        auto got = client.fetch(url, o, 1024);
        ASSERT_TRUE(got.reply) << got.error->text;
        auto atProxy = proxy.take();
        auto atOrigin = origin.take();
        if (c.proxied) {
            ASSERT_EQ(atProxy.size(), 1u);
            EXPECT_EQ(atProxy[0].target, "GET " + url);
            EXPECT_FALSE(atProxy[0].cookie);
            EXPECT_TRUE(atOrigin.empty());
        } else {
            ASSERT_EQ(atOrigin.size(), 1u);
            EXPECT_EQ(atOrigin[0].target, "GET /x");
            EXPECT_TRUE(atOrigin[0].cookie);
            EXPECT_TRUE(atProxy.empty());
        }
    }
}

TEST(CookieRule, ARedirectToAnotherOriginLosesTheCookieForGood) {
    ProxyEnvironment env;
    RecordingProxy a;
    RecordingProxy b;               // the same host, another port
    RecordingProxy c("127.0.0.2");  // another host
    Client client;
    std::string const A = a.address(), B = b.address(), C = c.address();
    struct Case {
        std::string first;
        // Request lines with their cookie, in order, as each host saw them.
        std::vector<std::pair<std::string, bool>> atA, atB, atC;
    };
    Case const cases[] = {
        {A + "/a?to=/b", {{"GET /a?to=/b", true}, {"GET /b", true}}, {}, {}},
        {A + "/a?to=" + C + "/b", {{"GET /a?to=" + C + "/b", true}}, {}, {{"GET /b", false}}},
        {A + "/a?to=" + B + "/b", {{"GET /a?to=" + B + "/b", true}}, {{"GET /b", false}}, {}},
        // Away and back again: dropped once, dropped for good.
        {A + "/a?to=" + B + "/b%3Fto%3D" + A + "/c",
         {{"GET /a?to=" + B + "/b%3Fto%3D" + A + "/c", true}, {"GET /c", false}},
         {{"GET /b?to=" + A + "/c", false}},
         {}},
        // A relative address whose query names another site stays relative.
        {A + "/a?to=/login%3Fnext%3Dhttps://x.example/",
         {{"GET /a?to=/login%3Fnext%3Dhttps://x.example/", true}, {"GET /login?next=https://x.example/", true}},
         {},
         {}},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.first);
        auto got = client.fetch(k.first, withCookie(), 1024);
        ASSERT_TRUE(got.reply) << got.error->text;
        for (auto [host, want] : {std::pair{&a, &k.atA}, std::pair{&b, &k.atB}, std::pair{&c, &k.atC}}) {
            std::vector<std::pair<std::string, bool>> seen;
            for (auto const& s : host->take()) seen.emplace_back(s.target, s.cookie);
            EXPECT_EQ(seen, *want) << host->address();
        }
    }
}

TEST(Proxies, CredentialsGoToTheProxyAndItsRefusalsReadAsWhatTheyAre) {
    ProxyEnvironment env;
    RecordingProxy proxy;
    Client client;
    Options o = withCookie();
    o.proxy = via("http://al%40ice:p%3Ass@" + proxy.hostPort());
    auto got = client.fetch("http://127.0.0.1:9/x", o, 1024);
    ASSERT_TRUE(got.reply) << got.error->text;
    auto seen = proxy.take();
    ASSERT_EQ(seen.size(), 1u);
    // "al@ice:p:ss", decoded before it was put in the header.
    EXPECT_EQ(seen[0].proxyAuthorization, "Basic YWxAaWNlOnA6c3M=");

    struct Case {
        int status;  // of the proxy's answer to CONNECT
        std::string says;
    };
    Case const cases[] = {
        {407, proxyAuthRefusedText},
        {401, proxyAuthRefusedText},  // tinyproxy's answer to a wrong password
        {403, "代理拒绝建立通往目标主机的隧道（HTTP 403）"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        RecordingProxy refusing("127.0.0.1", c.status);
        Options r = withCookie();
        r.proxy = via("http://alice:Secr3t-pw@" + refusing.hostPort());
        auto refused = client.fetch("https://api.example/x", r, 1024);
        ASSERT_TRUE(refused.error);
        EXPECT_FALSE(refused.error->answered);
        EXPECT_EQ(refused.error->text.rfind(c.says, 0), 0u) << refused.error->text;
        EXPECT_EQ(refused.error->text.find("Secr3t"), std::string::npos);
        ASSERT_EQ(refusing.take().size(), 1u);
    }
    // Nobody at the proxy's port.
    test::CountingListener gone;
    int const port = gone.port();
    Options r = withCookie();
    r.proxy = via("http://127.0.0.1:1");
    auto refused = client.fetch("http://127.0.0.1:" + std::to_string(port) + "/x", r, 1024);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->text.rfind("连接被拒绝（", 0), 0u) << refused.error->text;
    EXPECT_EQ(gone.connections(), 0) << "not around the proxy either";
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
