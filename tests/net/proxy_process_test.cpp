// The program behind real proxies (tinyproxy for HTTP, danted for SOCKS5),
// with a recording relay between the program and each proxy that keeps
// every byte the proxy was given and answered. The fake service serves
// HTTPS with the tests' certificate, which the program trusts through
// config.json's testCaFile (honoured only with -service-base). What a proxy
// could read must hold neither the login cookie nor the device cookies,
// while the requests that carry them succeed: TLS carried them.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "net/net.h"
#include "net/proxy_servers.h"
#include "support/app.h"
#include "support/recording_relay.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using test::ProxyServer;
using test::RecordingRelay;

std::string const tlsDir = VD_TLS_DIR;
// A video of the fake's catalogue: its parse asks the API host for the
// video, the signing keys (nav), the device ids and the signed playurl.
std::string const parseVideo = "/api/parse?url=BV1QdNneVETC";
std::string const proxyUser = "alice";
std::string const proxyPassword = "Pr0xy-s3cret-9f2c";

// The fake service over HTTPS with the tests' certificate.
std::vector<std::string> tlsArgs() {
    return {"--tls", tlsDir + "/server.pem", tlsDir + "/server.key"};
}

// config.json before the start: the tests' authority trusted, no update
// check (it would go out through whatever proxy is in force).
void writeConfig(test::Sandbox const& box, Json extra = Json::object()) {
    Json c = {{"updateUrl", ""}, {"testCaFile", tlsDir + "/ca.pem"}};
    c.update(extra);
    test::writeAll(box / "cfg/config.json", c.dump());
}

// A port on 127.0.0.1 nobody listens on (free when picked).
int closedPort() {
    int port = 0;
    auto s = test::net::listenOn("127.0.0.1", 1, port);
    test::net::closeSocket(s);
    return port;
}

// What the SOCKS5 client asked its proxy for, "host:port", from the bytes it
// sent and the method the proxy chose; empty when they are no SOCKS5 talk.
std::string socksTarget(RecordingRelay::Connection const& c) {
    auto const& s = c.sent;
    if (s.size() < 3 || s[0] != 5 || c.received.size() < 2) return {};
    size_t at = 2 + static_cast<unsigned char>(s[1]);
    if (c.received[1] == 2) {  // user and password first
        if (s.size() < at + 2) return {};
        at += 2 + static_cast<unsigned char>(s[at + 1]);
        if (s.size() < at + 1) return {};
        at += 1 + static_cast<unsigned char>(s[at]);
    }
    if (s.size() < at + 5 || s[at] != 5 || s[at + 1] != 1) return {};
    std::string host;
    size_t port = 0;
    if (s[at + 3] == 1 && s.size() >= at + 10) {
        for (int i = 0; i < 4; ++i)
            host += (i ? "." : "") + std::to_string(static_cast<unsigned char>(s[at + 4 + static_cast<size_t>(i)]));
        port = at + 8;
    } else if (s[at + 3] == 3) {
        size_t const n = static_cast<unsigned char>(s[at + 4]);
        if (s.size() < at + 5 + n + 2) return {};
        host = s.substr(at + 5, n);
        port = at + 5 + n;
    } else {
        return {};
    }
    return host + ":" +
           std::to_string(static_cast<unsigned char>(s[port]) * 256 + static_cast<unsigned char>(s[port + 1]));
}

// How many of the relay's connections asked the proxy for `target`.
int tunnelsTo(RecordingRelay const& relay, ProxyServer::Kind kind, std::string const& target) {
    int n = 0;
    for (auto const& c : relay.connections()) {
        if (kind == ProxyServer::Kind::Http ? c.sent.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0) == 0
                                            : socksTarget(c) == target)
            ++n;
    }
    return n;
}

// Every value of a header the fake got, over all its requests.
std::string headersNamed(test::FakeService const& fake, std::string const& name) {
    std::string all;
    for (auto const& r : fake.requests())
        if (r["headers"].contains(name)) all += r["headers"][name].get<std::string>() + "\n";
    return all;
}

// Logs in with a SESSDATA the fake knows; the value, for searches.
std::string logIn(test::App& app, test::FakeService const& fake) {
    std::string const sessdata = "proxy-test-sess-7d41";
    fake.account(sessdata, {{"uname", "代理用户"}, {"mid", 42}});
    EXPECT_EQ(app.call("/api/cookie", Json{{"cookie", "SESSDATA=" + sessdata}}.dump())["ok"], true);
    return sessdata;
}

struct Route {
    std::string what;
    ProxyServer::Kind kind;
    bool auth;
};

std::string proxyText(Route const& r, int port) {
    std::string const scheme = r.kind == ProxyServer::Kind::Http ? "http" : "socks5h";
    std::string const user = r.auth ? proxyUser + ":" + proxyPassword + "@" : "";
    return scheme + "://" + user + "127.0.0.1:" + std::to_string(port);
}

TEST(ProxyCookies, TheLoginAndDeviceCookiesCrossEveryProxyOnlyInsideTls) {
    Route const routes[] = {
        {"tinyproxy, HTTP CONNECT", ProxyServer::Kind::Http, false},
        {"tinyproxy, HTTP CONNECT with Basic authentication", ProxyServer::Kind::Http, true},
        {"danted, SOCKS5", ProxyServer::Kind::Socks5, false},
    };
    for (auto const& route : routes) {
        SCOPED_TRACE(route.what);
        test::Sandbox box;
        test::FakeService fake(box.path(), tlsArgs());
        ProxyServer proxy(box, route.kind, route.auth ? proxyUser : "", route.auth ? proxyPassword : "");
        ASSERT_GT(proxy.port(), 0);
        RecordingRelay relay(proxy.port());
        writeConfig(box);
        test::App app(box, fake.base());
        ASSERT_GT(app.port(), 0) << app.process().err();
        ASSERT_EQ(app.call("/api/config", Json{{"proxy", proxyText(route, relay.port())}}.dump())["ok"], true);
        std::string const sessdata = logIn(app, fake);

        auto parsed = app.call(parseVideo);
        ASSERT_EQ(parsed["ok"], true) << parsed.dump() << "\n" << proxy.log();
        auto checked = app.call("/api/login/check", "{}");
        ASSERT_EQ(checked["ok"], true) << checked.dump();
        EXPECT_EQ(checked["data"]["isLogin"], true) << "the cookie reached the service";

        // The fake got both kinds of cookie…
        std::string const cookies = headersNamed(fake, "Cookie");
        EXPECT_NE(cookies.find("SESSDATA=" + sessdata), std::string::npos) << cookies;
        EXPECT_NE(cookies.find("buvid3="), std::string::npos) << cookies;
        // …through tunnels to its own host and port, and the proxy never
        // saw either in clear.
        std::string const seen = relay.everything();
        EXPECT_GT(tunnelsTo(relay, route.kind, "127.0.0.1:" + std::to_string(fake.port())), 0) << seen.substr(0, 400);
        EXPECT_EQ(seen.find("SESSDATA"), std::string::npos);
        EXPECT_EQ(seen.find(sessdata), std::string::npos);
        EXPECT_EQ(seen.find("buvid3"), std::string::npos);
        EXPECT_EQ(seen.find("buvid4"), std::string::npos);
        if (route.auth) {
            EXPECT_NE(seen.find("Proxy-Authorization: Basic "), std::string::npos) << "the proxy was given the user";
        }
        // Every connection the program made went to a tunnel: nothing was
        // asked of the proxy in clear.
        for (auto const& c : relay.connections()) {
            EXPECT_TRUE(route.kind == ProxyServer::Kind::Socks5 ? !socksTarget(c).empty()
                                                                : c.sent.rfind("CONNECT ", 0) == 0)
                << c.sent.substr(0, 200);
        }
    }
}

TEST(ProxyCookies, APlainHttpRequestThroughAProxyCarriesNoCookieAtAll) {
    Route const routes[] = {
        {"tinyproxy, plain HTTP", ProxyServer::Kind::Http, false},
        {"danted, SOCKS5", ProxyServer::Kind::Socks5, false},
    };
    for (auto const& route : routes) {
        SCOPED_TRACE(route.what);
        test::Sandbox box;
        test::FakeService fake(box.path());  // plain http, on the loopback
        ProxyServer proxy(box, route.kind);
        ASSERT_GT(proxy.port(), 0);
        RecordingRelay relay(proxy.port());
        writeConfig(box);
        test::App app(box, fake.base());
        ASSERT_GT(app.port(), 0) << app.process().err();
        ASSERT_EQ(app.call("/api/config", Json{{"proxy", proxyText(route, relay.port())}}.dump())["ok"], true);
        std::string const sessdata = logIn(app, fake);

        auto parsed = app.call(parseVideo);
        ASSERT_EQ(parsed["ok"], true) << parsed.dump();
        // The requests went through the proxy…
        std::string const seen = relay.everything();
        if (route.kind == ProxyServer::Kind::Http)
            EXPECT_NE(seen.find("GET http://127.0.0.1:" + std::to_string(fake.port()) + "/x/web-interface/view?"),
                      std::string::npos)
                << seen.substr(0, 400);
        else
            EXPECT_GT(tunnelsTo(relay, route.kind, "127.0.0.1:" + std::to_string(fake.port())), 0);
        // …and carried no cookie, although this is the loopback.
        EXPECT_EQ(headersNamed(fake, "Cookie"), "");
        EXPECT_EQ(seen.find("SESSDATA"), std::string::npos);
        EXPECT_EQ(seen.find(sessdata), std::string::npos);
        EXPECT_EQ(seen.find("buvid3"), std::string::npos);
    }
}

TEST(ProxySetting, NoneIgnoresTheEnvironmentsProxyWhichBlankFollows) {
    struct Case {
        std::string setting;
        bool throughEnvironment;
    };
    Case const cases[] = {{"none", false}, {"", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE("proxy \"" + c.setting + "\"");
        test::Sandbox box;
        test::FakeService fake(box.path());
        ProxyServer proxy(box, ProxyServer::Kind::Http);
        ASSERT_GT(proxy.port(), 0);
        RecordingRelay relay(proxy.port());
        std::string const address = "http://127.0.0.1:" + std::to_string(relay.port());
        writeConfig(box, {{"proxy", c.setting}});
        test::App app(box, fake.base(),
                      {"http_proxy=" + address, "https_proxy=" + address, "HTTPS_PROXY=" + address,
                       "all_proxy=" + address, "ALL_PROXY=" + address, "no_proxy=", "NO_PROXY="});
        ASSERT_GT(app.port(), 0) << app.process().err();
        std::string const sessdata = logIn(app, fake);
        auto parsed = app.call(parseVideo);
        ASSERT_EQ(parsed["ok"], true) << parsed.dump();
        (void)app.call("/api/login/check", "{}");
        if (c.throughEnvironment) {
            EXPECT_GT(relay.connections().size(), 0u);
            EXPECT_EQ(headersNamed(fake, "Cookie"), "") << "a proxy was in the way";
        } else {
            EXPECT_EQ(relay.connections().size(), 0u) << relay.everything().substr(0, 400);
            EXPECT_NE(headersNamed(fake, "Cookie").find("SESSDATA=" + sessdata), std::string::npos)
                << "straight to the loopback, the cookie goes";
        }
    }
}

TEST(ProxySetting, ThePasswordIsStoredEncryptedAndNeverWrittenShownOrLoggedInClear) {
    // With the run's keyring the password is kept in proxy.bin; without one
    // it serves this run only. Both are held to the same rules.
    struct Case {
        std::string what;
        bool keyring;
    };
    std::vector<Case> cases = {{"without a keyring", false}};
    if (test::keyringProvided()) cases.push_back({"with the keyring", true});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::KeyringLock> lock;
        if (c.keyring) lock.emplace();
        std::vector<std::string> env;
        if (!c.keyring) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
        test::Sandbox box;
        test::FakeService fake(box.path(), tlsArgs());
        ProxyServer proxy(box, ProxyServer::Kind::Http, proxyUser, proxyPassword);
        ASSERT_GT(proxy.port(), 0);
        std::string const shown = "http://alice:***@127.0.0.1:" + std::to_string(proxy.port());
        std::string const stored = "http://alice@127.0.0.1:" + std::to_string(proxy.port());
        writeConfig(box);
        std::string sessdata;
        std::string output;  // the stdout and stderr of each run
        {
            test::App app(box, fake.base(), env);
            ASSERT_GT(app.port(), 0) << app.process().err();
            Json const typed = {
                {"proxy", "http://alice:" + proxyPassword + "@127.0.0.1:" + std::to_string(proxy.port())}};
            auto saved = app.call("/api/config", typed.dump());
            ASSERT_EQ(saved["ok"], true) << saved.dump();
            if (c.keyring) {
                EXPECT_FALSE(saved.contains("data")) << saved.dump();
            } else {
                std::string const warn = saved["data"]["warn"];
                EXPECT_EQ(warn.rfind("设置已保存，但代理密码加密失败（只在本次运行中使用）: 密钥环加密失败: ", 0), 0u)
                    << warn;
            }
            auto status = app.call("/api/status")["data"];
            EXPECT_EQ(status["proxy"], shown);
            EXPECT_EQ(status["proxyPasswordSaved"], c.keyring);
            sessdata = logIn(app, fake);
            // The password works in this run, also typed back masked.
            EXPECT_EQ(app.call(parseVideo)["ok"], true);
            ASSERT_EQ(app.call("/api/config", Json{{"proxy", shown}}.dump())["ok"], true);
            auto tested = app.call("/api/proxy/test", Json{{"proxy", shown}}.dump());
            EXPECT_EQ(tested["ok"], true) << tested.dump();
            // A wrong one is refused by the proxy, and that failure is
            // logged and shown without it.
            auto wrong = app.call("/api/proxy/test", Json{{"proxy", "http://alice:Wr0ng-" + proxyPassword +
                                                                        "@127.0.0.1:" + std::to_string(proxy.port())}}
                                                         .dump());
            EXPECT_EQ(wrong["ok"], false);
            std::string const all = app.call("/api/status").dump() + saved.dump() + tested.dump() + wrong.dump();
            EXPECT_EQ(all.find(proxyPassword), std::string::npos) << all;
            output += app.process().out() + app.process().err();
        }
        std::string const config = test::readAll(box / "cfg/config.json");
        EXPECT_NE(config.find("\"proxy\": \"" + stored + "\""), std::string::npos) << config;
        EXPECT_EQ(config.find(proxyPassword), std::string::npos) << config;
        EXPECT_EQ(test::fs::exists(box / "cfg/proxy.bin"), c.keyring);
        if (c.keyring) {
            EXPECT_EQ(test::readAll(box / "cfg/proxy.bin").find(proxyPassword), std::string::npos);
        }

        // The next run has the password back only from proxy.bin.
        {
            test::App app(box, fake.base(), env);
            ASSERT_GT(app.port(), 0) << app.process().err();
            auto status = app.call("/api/status")["data"];
            EXPECT_EQ(status["proxy"], c.keyring ? shown : stored);
            auto tested = app.call("/api/proxy/test", Json{{"proxy", status["proxy"]}}.dump());
            EXPECT_EQ(tested["ok"], c.keyring) << tested.dump();
            if (!c.keyring) {
                EXPECT_NE(tested["error"].get<std::string>().find(net::proxyAuthRefusedText), std::string::npos)
                    << tested.dump();
            }
            output += app.process().out() + app.process().err();
        }
        std::string const log = test::readAll(box / "cfg/vidarium.log");
        EXPECT_NE(log.find("[网络] 代理: " + shown), std::string::npos) << log;
        for (auto const& [where, text] : {std::pair{"the log", log}, std::pair{"stdout and stderr", output}}) {
            EXPECT_EQ(text.find(proxyPassword), std::string::npos) << where;
            EXPECT_EQ(text.find(sessdata), std::string::npos) << where;
            EXPECT_EQ(text.find("SESSDATA"), std::string::npos) << where;
        }
    }
}

TEST(ProxyTest, TheTestButtonReportsSuccessOrTheFailureInWords) {
    test::Sandbox box;
    test::FakeService fake(box.path(), tlsArgs());
    ProxyServer open(box, ProxyServer::Kind::Http);
    ProxyServer guarded(box, ProxyServer::Kind::Http, proxyUser, proxyPassword);
    ProxyServer socks(box, ProxyServer::Kind::Socks5);
    ASSERT_GT(open.port(), 0);
    ASSERT_GT(guarded.port(), 0);
    ASSERT_GT(socks.port(), 0);
    writeConfig(box, {{"proxy", "none"}});
    test::App app(box, fake.base());
    ASSERT_GT(app.port(), 0) << app.process().err();
    auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    struct Case {
        std::string proxy;
        bool ok;
        std::string says;        // the start of the message or error
        std::string names = {};  // what it holds further on
    };
    Case const cases[] = {
        {"http://" + at(open.port()), true, "代理可用：经 http://" + at(open.port()) + " 连上了视频服务（"},
        {"socks5h://" + at(socks.port()), true, "代理可用：经 socks5h://" + at(socks.port()) + " 连上了视频服务（"},
        {"http://alice:" + proxyPassword + "@" + at(guarded.port()), true,
         "代理可用：经 http://alice:***@" + at(guarded.port())},
        {"none", true, "不使用代理：直接连上了视频服务（"},
        // tinyproxy answers a wrong password with 401 and none with 407.
        {"http://alice:wrong@" + at(guarded.port()), false, "代理不可用: 网络请求失败: ", net::proxyAuthRefusedText},
        {"http://" + at(guarded.port()), false, "代理不可用: 网络请求失败: ", net::proxyAuthRefusedText},
        {"http://" + at(closedPort()), false, "代理不可用: 网络请求失败: 连接被拒绝（"},
        // A SOCKS proxy named as an HTTPS one drops the TLS greeting.
        {"https://" + at(socks.port()), false, "代理不可用: 网络请求失败: TLS 握手失败"},
        {"socks5://" + at(socks.port()), false, "请用 socks5h://"},
        {"ftp://" + at(open.port()), false, "不支持的代理类型「ftp」"},
        {"http://" + at(open.port()) + "\r\nX-Evil: 1", false, "代理地址不能含有换行、NUL 等控制字符"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.proxy);
        auto r = app.call("/api/proxy/test", Json{{"proxy", c.proxy}}.dump());
        ASSERT_EQ(r["ok"], c.ok) << r.dump();
        std::string const text = c.ok ? r["data"]["message"].get<std::string>() : r["error"].get<std::string>();
        EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
        EXPECT_EQ(text.find(proxyPassword), std::string::npos) << text;
    }
    // Trying is not saving.
    EXPECT_EQ(app.call("/api/status")["data"]["proxy"], "none");
}

TEST(ProxySetting, ARefusedTextChangesNothing) {
    test::Sandbox box;
    writeConfig(box, {{"proxy", "http://127.0.0.1:3128"}});
    test::App app(box, "http://127.0.0.1:9");
    ASSERT_GT(app.port(), 0) << app.process().err();
    std::string const before = test::readAll(box / "cfg/config.json");
    std::vector<std::string> const refused = {"socks4://127.0.0.1:1080", "http://127.0.0.1:3128/path",
                                              std::string("http://h:1\0", 11),
                                              "http://" + std::string(2000, 'a') + ":1"};
    for (auto const& text : refused) {
        auto r = app.call("/api/config", Json{{"proxy", text}, {"maxSpeed", 1024}}.dump());
        EXPECT_EQ(r["ok"], false) << r.dump();
    }
    EXPECT_EQ(app.call("/api/status")["data"]["proxy"], "http://127.0.0.1:3128");
    EXPECT_EQ(app.call("/api/status")["data"]["maxSpeed"], 0) << "nothing else of the change is taken either";
    EXPECT_EQ(test::readAll(box / "cfg/config.json"), before);
}

}  // namespace
}  // namespace vd
