// The WebView2 host. This build carries no WebView2 interface (its SDK is
// not available to the build), so no window can be made: the loader is
// looked for beside the program, as a host would, and the reason is given.
// The start-up then falls back to the browser.
#include <windows.h>

#include "common/log.h"
#include "platform/windows/win.h"
#include "platform/windows/window_host.h"

namespace vd::platform::win {

Result<std::unique_ptr<WindowHost>> createWebViewWindow(WindowOptions const&) {
    HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!loader) {
        std::string why = errorText(GetLastError());
        logf("Error calling Webview2Loader: {}", why);
        return fail("找不到 WebView2Loader.dll: " + why);
    }
    FreeLibrary(loader);
    return fail("这个版本的程序不含 WebView2 窗口");
}

}  // namespace vd::platform::win
