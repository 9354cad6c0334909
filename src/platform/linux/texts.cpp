// The words of the Linux build: the cookie's key lives in the desktop
// keyring (Secret Service), the window is WebKitGTK, the configuration is
// under the XDG folder, and paths are separated by "/".
#include "platform/platform.h"

namespace vd::platform {

PlatformTexts const& platformTexts() {
    static PlatformTexts const texts{
        .secretStore = "桌面密钥环（Secret Service）里的密钥",
        .secretOwner = "本机当前用户的桌面密钥环",
        .secretSameUser = "从同一个桌面密钥环里取出密钥",
        .pathSeparator = "/",
        .loginRestored = "已恢复（桌面密钥环加密存储）",
        .encryptFailed = "密钥环加密失败",
        .decryptFailed = "密钥环解密失败（可能是换了电脑、换了用户，或密钥环里的密钥已被删除）",
        .noWindowLog = "无法创建内嵌窗口（通常是没有图形显示，或这台机器缺少 WebKitGTK），改用浏览器",
        .noWindowBox =
            "无法创建内嵌窗口（可能没有图形显示，或这台机器缺少 WebKitGTK），已改用浏览器打开。\n\n"
            "退出方式：在系统监视器中结束 vidarium 进程，或在终端里执行 pkill -x vidarium。\n"
            "下次可以加 -console 参数从终端启动，就能在终端里按 Ctrl+C 退出。",
        .configDirDefault = "$XDG_CONFIG_HOME/Vidarium",
    };
    return texts;
}

}  // namespace vd::platform
