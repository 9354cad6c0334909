// The words of the Windows build: its services by their Windows names.
#include "platform/platform.h"

namespace vd::platform {

// Built once on the first call, as a function-local static, and handed out by reference ever
// after. The texts shown to the user are UTF-8 Chinese, and configDirDefault keeps %APPDATA%
// unexpanded as written.
PlatformTexts const& platformTexts() {
    static PlatformTexts const texts{
        .secretStore = "Windows DPAPI",
        .secretOwner = "本机当前 Windows 账户",
        .secretSameUser = "调用同一个 DPAPI 函数",
        .pathSeparator = "\\",
        .loginRestored = "已恢复（DPAPI 加密存储）",
        .encryptFailed = "DPAPI 加密失败",
        .decryptFailed = "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）",
        .noWindowLog = "无法创建内嵌窗口（通常是这台机器缺少 WebView2 Runtime），改用浏览器",
        .noWindowBox =
            "无法创建内嵌窗口（这台机器可能缺少 WebView2 Runtime），已改用浏览器打开。\n\n"
            "退出方式：在任务管理器中结束 vidarium.exe。\n"
            "下次可以加 -console 参数启动，就能直接关控制台窗口退出。",
        .configDirDefault = "%APPDATA%\\Vidarium",
    };
    return texts;
}

}  // namespace vd::platform
