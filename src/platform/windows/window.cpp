#include <exception>

#include "common/log.h"
#include "platform/platform.h"
#include "platform/windows/window_host.h"

namespace vd::platform {

void prepareWindow() {
    // WebView2 takes its settings from the calls that make the window; there
    // is nothing to put in the environment first.
}

bool runWindow(std::string const& url, bool devTools) {
    try {
        double scale = dpiScale();
        auto width = static_cast<unsigned>(1280.0 * scale);
        auto height = static_cast<unsigned>(820.0 * scale);
        logf("显示器缩放 {:.0f}%，窗口 {}x{} 物理像素", 100 * scale, width, height);
        auto window = win::createWebViewWindow({"Vidarium", width, height, devTools, 1, true});
        if (!window) {
            logf("无法创建内嵌窗口: {}", window.error().text());
            return false;
        }
        struct Destroy {
            win::WindowHost& w;
            ~Destroy() { w.destroy(); }
        } destroy{**window};
        (*window)->navigate(url);
        (*window)->run();
        return true;
    } catch (std::exception const& e) {
        logf("创建内嵌窗口时发生异常: {}", e.what());
        return false;
    }
}

}  // namespace vd::platform
