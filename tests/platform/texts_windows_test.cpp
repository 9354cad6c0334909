// The Windows build's table, compiled here so that it keeps building: the
// sentences made of it read exactly as the program's Windows texts do.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vd::platform {
namespace {

// Each case joins a table entry into its surrounding text the way the program does and compares
// the result with the whole Windows sentence, so a changed entry shows up as the exact sentence it
// would alter.
TEST(WindowsTexts, SentencesReadAsTheWindowsProgramSaysThem) {
    auto const& t = platformTexts();
    // Turns a table entry into a std::string so that operator+ can join it with the literals.
    auto s = [](std::string_view v) { return std::string(v); };
    struct Case {
        std::string made;
        std::string want;
    };
    Case const cases[] = {
        {"已用 <b>" + s(t.secretStore) + "</b> 加密保存到磁盘。密文只有" + s(t.secretOwner) +
             "能解开，复制到别的电脑无效。",
         "已用 <b>Windows DPAPI</b> 加密保存到磁盘。密文只有本机当前 Windows 账户能解开，复制到别的电脑无效。"},
        {"它们可以" + s(t.secretSameUser) + "把它解开。", "它们可以调用同一个 DPAPI 函数把它解开。"},
        {"勾选后，Cookie 用 " + s(t.secretStore) + " 加密写到本机，换一台电脑无法解密。",
         "勾选后，Cookie 用 Windows DPAPI 加密写到本机，换一台电脑无法解密。"},
        {"剧名" + s(t.pathSeparator) + "集名.mp4", "剧名\\集名.mp4"},
        {"  登录状态: " + s(t.loginRestored), "  登录状态: 已恢复（DPAPI 加密存储）"},
        {s(t.encryptFailed) + ": ", "DPAPI 加密失败: "},
        {s(t.decryptFailed) + ": ", "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）: "},
        {s(t.noWindowLog), "无法创建内嵌窗口（通常是这台机器缺少 WebView2 Runtime），改用浏览器"},
        {s(t.noWindowBox),
         "无法创建内嵌窗口（这台机器可能缺少 WebView2 Runtime），已改用浏览器打开。\n\n退出方式：在任务管理器中结束 "
         "vidarium.exe。\n下次可以加 -console 参数启动，就能直接关控制台窗口退出。"},
        {"配置目录（默认 " + s(t.configDirDefault) + "）", "配置目录（默认 %APPDATA%\\Vidarium）"},
    };
    // Every case is checked, and a failure prints both strings.
    for (auto const& [made, want] : cases) EXPECT_EQ(made, want);
}

}  // namespace
}  // namespace vd::platform
