// The program's own window on Windows: a top-level window whose client area
// is a web view. runWindow (window.cpp) sizes and drives it through this
// interface; the WebView2 host (webview_host.cpp) makes it, and keeps the
// runtime's COM types to itself.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace vd::platform::win {

struct WindowOptions {
    std::string title;
    unsigned width = 0;  // outer size, physical pixels
    unsigned height = 0;
    bool devTools = false;  // developer tools and the context menu
    int icon = 1;           // resource id of the icon group
    bool centre = true;     // on the primary screen
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Loads the address; returns at once.
    virtual void navigate(std::string const& url) = 0;
    // Runs the message loop on this thread until the user closed the window.
    virtual void run() = 0;
    // Closes the window; harmless when it is gone.
    virtual void destroy() = 0;
};

// Makes and shows the window, or says why none could be made.
[[nodiscard]] Result<std::unique_ptr<WindowHost>> createWebViewWindow(WindowOptions const& options);

}  // namespace vd::platform::win
