// The Linux secret store: DPAPI's operations over a key in the desktop
// keyring, and the cookie file's mode.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

std::span<std::uint8_t const> bytes(std::string const& s) {
    return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

// Removes the program's key from the keyring, as if the blob came from
// another user's keyring.
void forgetKey() {
    ASSERT_EQ(std::system("secret-tool clear purpose cookie-key"), 0);
}

TEST(Dpapi, RoundTripsAndRejectsForeignOrDamagedBlobs) {
    VD_REQUIRE_KEYRING();
    std::string const secret = "SESSDATA=abc; bili_jct=def";
    auto blob = platform::dpapiEncrypt(bytes(secret));
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find("SESSDATA"), std::string::npos);
    auto again = platform::dpapiEncrypt(bytes(secret));
    ASSERT_TRUE(again);
    EXPECT_NE(*blob, *again) << "each blob has its own nonce";

    auto plain = platform::dpapiDecrypt(*blob);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);

    std::string const prefix = "密钥环解密失败（可能是换了电脑、换了用户，或密钥环里的密钥已被删除）: ";
    std::vector<platform::Bytes> broken = {*blob, *blob, {blob->begin(), blob->begin() + 10}};
    broken[0].back() ^= 1;  // tag
    broken[1][20] ^= 1;     // ciphertext
    for (auto const& b : broken) {
        auto r = platform::dpapiDecrypt(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
    }

    forgetKey();
    auto foreign = platform::dpapiDecrypt(*blob);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text().rfind(prefix, 0), 0u);
    // A new key is made on the next encryption; the old blob stays unreadable.
    ASSERT_TRUE(platform::dpapiEncrypt(bytes(secret)));
    EXPECT_FALSE(platform::dpapiDecrypt(*blob));
}

TEST(Dpapi, NoKeyringIsAnErrorNotPlaintext) {
    char const* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto e = platform::dpapiEncrypt(bytes("x"));
    if (old)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text().rfind("密钥环加密失败: 无法访问系统密钥环", 0), 0u) << e.error().text();
}

TEST(ProxyPassword, WithoutAKeyringItServesThisRunAndIsNeverWritten) {
    test::Sandbox box;
    Settings settings(box / "cfg");
    settings.loadConfig();
    char const* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto set = settings.applySettings({.Proxy = "socks5h://alice:Pw-7f3a-secret@127.0.0.1:1080"});
    if (old)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->rfind("设置已保存，但代理密码加密失败（只在本次运行中使用）: 密钥环加密失败: ", 0), 0u) << *set;
    EXPECT_EQ(settings.proxy().password, "Pw-7f3a-secret");
    EXPECT_FALSE(test::fs::exists(box / "cfg/proxy.bin")) << "never a plaintext fallback";
    std::string const config = test::readAll(box / "cfg/config.json");
    EXPECT_NE(config.find("socks5h://alice@127.0.0.1:1080"), std::string::npos) << config;
    EXPECT_EQ(config.find("Pw-7f3a"), std::string::npos);
}

TEST(CookieFile, IsTheUsersAlone) {
    VD_REQUIRE_KEYRING();
    test::Sandbox box;
    Settings settings(box / "cfg");
    settings.loadConfig();
    ASSERT_TRUE(settings.applySettings(SettingsChange{.RememberCookie = true}));
    ASSERT_TRUE(settings.persistCookie("SESSDATA=v1"));
    struct stat st {};
    ASSERT_EQ(::stat((box / "cfg/cookie.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vd
