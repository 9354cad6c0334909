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

}  // namespace
}  // namespace vd
