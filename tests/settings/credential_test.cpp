#include <gtest/gtest.h>

#include "platform/platform.h"
#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using test::Sandbox;

TEST(NormalizeCookie, Table) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"abc", "SESSDATA=abc"},
        {"  abc%2C123  ", "SESSDATA=abc%2C123"},
        {"SESSDATA=abc", "SESSDATA=abc"},
        {"a=1; SESSDATA=b; c=3", "a=1; SESSDATA=b; c=3"},
        {"  ", ""},
        {"", ""},
    };
    for (auto const& [in, out] : cases) EXPECT_EQ(normalizeCookie(in), out) << in;
}

TEST(Dpapi, EmptyInputFailsBeforeAnySystemCall) {
    auto e = platform::dpapiEncrypt({});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "没有要加密的内容");
    auto d = platform::dpapiDecrypt({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "没有要解密的内容");
}

class CookieFileTest : public ::testing::Test {
protected:
    void SetUp() override { settings_.loadConfig(); }
    void remember(bool on) {
        Config c = settings_.settings();
        c.RememberCookie = on;
        settings_.setSettings(c);
    }
    Sandbox box_;
    Settings settings_{box_ / "cfg"};
};

TEST_F(CookieFileTest, PersistFollowsTheRememberRule) {
    VD_REQUIRE_KEYRING();
    remember(true);
    ASSERT_TRUE(settings_.persistCookie("SESSDATA=v1"));
    EXPECT_TRUE(settings_.cookieSaved());
    auto back = settings_.loadCookieEncrypted();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "SESSDATA=v1");

    ASSERT_TRUE(settings_.persistCookie(""));
    EXPECT_FALSE(settings_.cookieSaved());

    ASSERT_TRUE(settings_.persistCookie("SESSDATA=v2"));
    remember(false);
    ASSERT_TRUE(settings_.persistCookie("SESSDATA=v3"));
    EXPECT_FALSE(settings_.cookieSaved());
    EXPECT_TRUE(settings_.clearCookieFile()) << "a missing file is success";
}

TEST_F(CookieFileTest, RestoreFailuresStartLoggedOut) {
    test::writeAll(box_ / "cfg/config.json", R"({"rememberCookie":true})");
    test::writeAll(box_ / "cfg/cookie.bin", "");
    settings_.loadConfig();
    EXPECT_EQ(settings_.loginCookie(), "");
    auto empty = settings_.loadCookieEncrypted();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "没有要解密的内容");
    EXPECT_TRUE(settings_.cookieSaved());

    test::writeAll(box_ / "cfg/cookie.bin", "\x01garbage-that-is-not-a-blob-of-ours");
    settings_.loadConfig();
    EXPECT_EQ(settings_.loginCookie(), "");
    EXPECT_TRUE(settings_.cookieSaved());
}

class ProxyPasswordTest : public ::testing::Test {
protected:
    void SetUp() override { settings_.loadConfig(); }
    Result<std::string> setProxy(std::string text) { return settings_.applySettings({.Proxy = std::move(text)}); }
    Sandbox box_;
    Settings settings_{box_ / "cfg"};
};

TEST_F(ProxyPasswordTest, KeptEncryptedBesideTheAddressAndGivenBackOnlyForIt) {
    VD_REQUIRE_KEYRING();
    std::string const password = "Pw-7f3a-secret";
    auto set = setProxy("http://alice:" + password + "@127.0.0.1:3128");
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(*set, "");
    std::string const config = test::readAll(box_ / "cfg/config.json");
    EXPECT_NE(config.find("\"proxy\": \"http://alice@127.0.0.1:3128\""), std::string::npos) << config;
    EXPECT_EQ(config.find(password), std::string::npos);
    ASSERT_TRUE(settings_.proxyPasswordSaved());
    EXPECT_EQ(test::readAll(settings_.proxyFilePath()).find(password), std::string::npos) << "encrypted";
    EXPECT_EQ(settings_.proxy().password, password);

    // The next run has it back from proxy.bin.
    {
        Settings next(box_ / "cfg");
        next.loadConfig();
        EXPECT_EQ(next.proxy().password, password);
        EXPECT_EQ(next.proxy().shown(), "http://alice:***@127.0.0.1:3128");
    }
    // "***" typed back keeps it for the same proxy and user; for any other
    // it is the password typed.
    ASSERT_TRUE(setProxy("http://alice:***@127.0.0.1:3128"));
    EXPECT_EQ(settings_.proxy().password, password);
    struct Typed {
        std::string text;
        std::string password;
    };
    Typed const typed[] = {
        {"http://alice:***@127.0.0.1:3128", password}, {"http://ALICE:***@127.0.0.1:3128", "***"},
        {"http://bob:***@127.0.0.1:3128", "***"},      {"http://alice:***@127.0.0.1:3129", "***"},
        {"socks5h://alice:***@127.0.0.1:3128", "***"}, {"http://alice:other@127.0.0.1:3128", "other"},
    };
    for (auto const& t : typed) {
        auto p = settings_.proxyFromText(t.text);
        ASSERT_TRUE(p) << t.text;
        EXPECT_EQ(p->password, t.password) << t.text;
    }

    // A config.json that names another proxy is not given this password.
    test::writeAll(box_ / "cfg/config.json", R"({"proxy":"http://alice@127.0.0.2:3128"})");
    {
        Settings edited(box_ / "cfg");
        edited.loadConfig();
        EXPECT_EQ(edited.proxy().endpoint(), "http://127.0.0.2:3128");
        EXPECT_EQ(edited.proxy().password, "");
    }

    // Without a password, with none or with the system's, the file goes.
    for (std::string const text : {"http://alice@127.0.0.1:3128", "none", ""}) {
        ASSERT_TRUE(setProxy("http://alice:" + password + "@127.0.0.1:3128"));
        ASSERT_TRUE(settings_.proxyPasswordSaved());
        ASSERT_TRUE(setProxy(text));
        EXPECT_FALSE(settings_.proxyPasswordSaved()) << text;
        EXPECT_EQ(settings_.proxy().password, "") << text;
        EXPECT_EQ(settings_.proxy().stored(), text);
    }
}

TEST_F(ProxyPasswordTest, ARefusedTextChangesNothing) {
    ASSERT_TRUE(setProxy("http://127.0.0.1:3128"));
    std::string const before = test::readAll(box_ / "cfg/config.json");
    auto refused = settings_.applySettings({.MaxSpeed = 4096, .Proxy = "socks4://127.0.0.1:1080"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("不支持的代理类型「socks4」", 0), 0u) << refused.error().text();
    EXPECT_EQ(settings_.settings().MaxSpeed, 0);
    EXPECT_EQ(settings_.proxy().endpoint(), "http://127.0.0.1:3128");
    EXPECT_EQ(test::readAll(box_ / "cfg/config.json"), before);
}

}  // namespace
}  // namespace vd
