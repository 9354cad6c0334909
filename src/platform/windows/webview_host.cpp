// The WebView2 host: a top-level window whose client area is a WebView2
// controller showing the loopback page. The loader (WebView2Loader.dll, in
// the zip beside vidarium.exe) is opened at run time, so that the program
// still starts, and falls back to the browser, where it or the runtime it
// looks for (the Evergreen runtime of Windows 11 and current Windows 10) is
// missing. Everything the page asks of the window is treated as coming from
// a stranger: it may show our page and nothing else, other addresses go to
// the default browser only when the user asked, and permissions and
// downloads are refused.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/platform.h"
#include "platform/windows/win.h"
#include "platform/windows/window_host.h"

namespace vd::platform::win {
namespace {

using CreateEnvironmentFn = HRESULT STDAPICALLTYPE(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

wchar_t const windowClass[] = L"VidariumWindow";

// Holds one COM reference.
template <class T>
class Com {
public:
    Com() = default;
    Com(Com const&) = delete;
    Com& operator=(Com const&) = delete;
    Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Com& operator=(Com&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Com() { reset(); }

    // Keeps a reference of its own to `p`.
    static Com share(T* p) {
        Com c;
        if (p) p->AddRef();
        c.p_ = p;
        return c;
    }
    // Takes over the reference the caller holds.
    static Com adopt(T* p) {
        Com c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T** put() {
        reset();
        return &p_;
    }
    [[nodiscard]] T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The same object under another interface, empty where it lacks that
    // one (an older runtime).
    template <class U>
    [[nodiscard]] Com<U> as(REFIID iid) const {
        Com<U> out;
        if (p_ && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put())))) out.reset();
        return out;
    }

private:
    T* p_ = nullptr;
};

// A handler object of the runtime's (a completion or an event handler),
// calling a function. The handler interfaces have one method, Invoke, whose
// parameters are taken from its declaration.
template <class Handler, class Invoke = decltype(&Handler::Invoke)>
class Callback;

template <class Handler, class... Args>
class Callback<Handler, HRESULT (Handler::*)(Args...)> final : public Handler {
public:
    Callback(IID const& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
            *out = static_cast<Handler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    ~Callback() = default;

    IID iid_;
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};

// Text the runtime hands out, which the receiver frees.
std::string takeText(LPWSTR text) {
    std::string out = text ? narrow(text) : std::string();
    CoTaskMemFree(text);
    return out;
}

// The folder vidarium.exe was started from, without the final separator.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The line the log keeps of a failing HRESULT, and the reason handed back.
tl::unexpected<Error> hresultFailure(std::string const& what, HRESULT hr) {
    auto code = static_cast<std::uint32_t>(hr);
    logf("Result: {:08x}", code);
    return fail(fmt::format("{} 失败 (0x{:08X})", what, code), Error(errorText(code)));
}

// "scheme://host:port" of an address; empty when it has none.
std::string originOf(std::string const& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    auto path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

// Opens an address in the default browser without holding up the window:
// the shell may take a while to start the browser. openBrowser passes only
// http and https addresses.
void openOutside(std::string url) {
    try {
        std::thread([url = std::move(url)] { platform::openBrowser(url); }).detach();
    } catch (std::system_error const&) {
        // No thread, no browser: the address stays unopened, as when the
        // shell fails.
    }
}

class WebViewWindow final : public WindowHost {
public:
    WebViewWindow() = default;
    WebViewWindow(WebViewWindow const&) = delete;
    WebViewWindow& operator=(WebViewWindow const&) = delete;
    ~WebViewWindow() override { destroy(); }

    Result<void> open(WindowOptions const& options, CreateEnvironmentFn* create);
    void navigate(std::string const& url) override;
    void run() override;
    void destroy() override;

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND window, UINT msg, WPARAM wp, LPARAM lp);

    Result<void> makeWindow(WindowOptions const& options);
    HRESULT environmentCreated(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT controllerCreated(HRESULT result, ICoreWebView2Controller* controller);
    HRESULT setUp();
    void fitToClientArea();
    [[nodiscard]] bool ours(std::string const& uri) const;

    HRESULT navigationStarting(ICoreWebView2NavigationStartingEventArgs* args, bool frame);
    HRESULT newWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT titleChanged(ICoreWebView2* sender);
    static HRESULT permissionRequested(ICoreWebView2PermissionRequestedEventArgs* args);
    static HRESULT downloadStarting(ICoreWebView2DownloadStartingEventArgs* args);

    // A handler calling `fn` with this window, for as long as it exists:
    // the runtime may hold its handlers longer than the window lives (a
    // completion arriving after the start-up gave up on the window).
    template <class Handler, class Fn>
    Com<Handler> handler(IID const& iid, Fn fn) {
        std::weak_ptr<WebViewWindow*> weak = self_;
        auto call = [weak, fn](auto... args) -> HRESULT {
            auto self = weak.lock();
            return self ? fn(**self, args...) : S_OK;
        };
        return Com<Handler>::adopt(new Callback<Handler>(iid, call));
    }

    std::shared_ptr<WebViewWindow*> self_ = std::make_shared<WebViewWindow*>(this);
    HWND window_ = nullptr;
    Com<ICoreWebView2Controller> controller_;
    Com<ICoreWebView2> webView_;
    bool devTools_ = false;
    std::string origin_;       // of the page, once navigated to it
    HRESULT failure_ = S_OK;   // of the environment or the controller
    bool ready_ = false;       // the controller fills the window
    bool closed_ = false;      // the user closed the window
    bool discarding_ = false;  // the program closes it: no WM_QUIT
};

Result<void> WebViewWindow::open(WindowOptions const& options, CreateEnvironmentFn* create) {
    devTools_ = options.devTools;
    // The runtime calls back on this thread through its message queue, which
    // wants a single-threaded apartment. The start-up's own thread has none
    // yet; S_FALSE says it had one of that kind already.
    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(hr))
        return hresultFailure("CoInitializeEx", hr);

    // The runtime keeps its profile (cache, the page's storage) in the
    // user's local application data, not beside the program, which may sit
    // in a folder the user cannot write to.
    PWSTR local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    if (FAILED(hr) || !local) {
        CoTaskMemFree(local);
        return hresultFailure("SHGetKnownFolderPath(LocalAppData)", FAILED(hr) ? hr : E_FAIL);
    }
    std::wstring const userData = std::wstring(local) + L"\\Vidarium\\WebView2";
    CoTaskMemFree(local);

    VD_TRY(makeWindow(options));

    auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [](WebViewWindow& w, HRESULT result, ICoreWebView2Environment* environment) {
            return w.environmentCreated(result, environment);
        });
    hr = create(nullptr, userData.c_str(), nullptr, created.get());
    if (FAILED(hr)) {
        destroy();
        return hresultFailure("CreateCoreWebView2EnvironmentWithOptions", hr);
    }
    // The window is up and answers while the runtime starts; the
    // completions arrive through this loop.
    MSG msg;
    while (!ready_ && failure_ == S_OK && !closed_) {
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
            closed_ = true;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (failure_ != S_OK) {
        destroy();
        return hresultFailure("WebView2", failure_);
    }
    return {};
}

Result<void> WebViewWindow::makeWindow(WindowOptions const& options) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = self;
    wc.hIcon = LoadIconW(self, MAKEINTRESOURCEW(options.icon));
    wc.hIconSm = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(options.icon), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The page's own background shows once it is drawn; until then, the
    // system's window colour rather than whatever was on the screen.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = windowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return osError("RegisterClassExW", GetLastError());

    // Centred in the primary screen's work area (without the taskbar). A
    // window taller or wider than that is made to fit, so that its caption
    // and borders stay within reach on a small screen.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int width = static_cast<int>(options.width);
    int height = static_cast<int>(options.height);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (options.centre && work.right > work.left && work.bottom > work.top) {
        width = std::min(width, static_cast<int>(work.right - work.left));
        height = std::min(height, static_cast<int>(work.bottom - work.top));
        x = work.left + (work.right - work.left - width) / 2;
        y = work.top + (work.bottom - work.top - height) / 2;
    }
    // Clipping the children keeps the window's background from being
    // painted over the web view.
    window_ = CreateWindowExW(0, windowClass, widen(options.title).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y,
                              width, height, nullptr, nullptr, self, this);
    if (!window_) return osError("CreateWindowExW", GetLastError());
    // SW_SHOWDEFAULT: as the shortcut that started the program says
    // (normal, minimised or maximised).
    ShowWindow(window_, SW_SHOWDEFAULT);
    UpdateWindow(window_);
    return {};
}

HRESULT WebViewWindow::environmentCreated(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
        failure_ = FAILED(result) ? result : E_POINTER;
        return S_OK;
    }
    LPWSTR version = nullptr;
    if (SUCCEEDED(environment->get_BrowserVersionString(&version))) logf("WebView2 运行时 {}", takeText(version));
    if (!window_) return S_OK;  // closed meanwhile
    auto created = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [](WebViewWindow& w, HRESULT hr, ICoreWebView2Controller* controller) {
            return w.controllerCreated(hr, controller);
        });
    if (HRESULT hr = environment->CreateCoreWebView2Controller(window_, created.get()); FAILED(hr)) failure_ = hr;
    return S_OK;
}

HRESULT WebViewWindow::controllerCreated(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
        failure_ = FAILED(result) ? result : E_POINTER;
        return S_OK;
    }
    controller_ = Com<ICoreWebView2Controller>::share(controller);
    if (HRESULT hr = setUp(); FAILED(hr)) {
        failure_ = hr;
        controller_->Close();
        webView_.reset();
        controller_.reset();
        return S_OK;
    }
    ready_ = true;
    return S_OK;
}

// The web view's settings and the handlers of what the page asks for. A
// web view whose guards cannot be put in place is not shown at all.
HRESULT WebViewWindow::setUp() {
    HRESULT hr = controller_->get_CoreWebView2(webView_.put());
    if (FAILED(hr)) return hr;
    if (!webView_) return E_NOINTERFACE;

    Com<ICoreWebView2Settings> settings;
    if (FAILED(hr = webView_->get_Settings(settings.put()))) return hr;
    if (!settings) return E_NOINTERFACE;
    BOOL const tools = devTools_ ? TRUE : FALSE;
    // The developer tools and the browser's context menu (with "Inspect")
    // only with -console; the page talks to the program over HTTP alone, so
    // no host objects and no web messages.
    for (HRESULT step : {settings->put_AreDevToolsEnabled(tools), settings->put_AreDefaultContextMenusEnabled(tools),
                         settings->put_AreHostObjectsAllowed(FALSE), settings->put_IsWebMessageEnabled(FALSE),
                         settings->put_IsStatusBarEnabled(FALSE)})
        if (FAILED(step)) return step;

    EventRegistrationToken token;
    auto starting = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [](WebViewWindow& w, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return w.navigationStarting(args, false);
        });
    if (FAILED(hr = webView_->add_NavigationStarting(starting.get(), &token))) return hr;
    auto frameStarting = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [](WebViewWindow& w, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return w.navigationStarting(args, true);
        });
    if (FAILED(hr = webView_->add_FrameNavigationStarting(frameStarting.get(), &token))) return hr;
    auto newWindow = handler<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](WebViewWindow& w, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return w.newWindowRequested(args);
        });
    if (FAILED(hr = webView_->add_NewWindowRequested(newWindow.get(), &token))) return hr;
    auto permission = handler<ICoreWebView2PermissionRequestedEventHandler>(
        IID_ICoreWebView2PermissionRequestedEventHandler,
        [](WebViewWindow&, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            return permissionRequested(args);
        });
    if (FAILED(hr = webView_->add_PermissionRequested(permission.get(), &token))) return hr;
    auto title = handler<ICoreWebView2DocumentTitleChangedEventHandler>(
        IID_ICoreWebView2DocumentTitleChangedEventHandler,
        [](WebViewWindow& w, ICoreWebView2* sender, IUnknown*) { return w.titleChanged(sender); });
    if (FAILED(hr = webView_->add_DocumentTitleChanged(title.get(), &token))) return hr;
    // Downloads inside the web view exist from the runtime that has
    // ICoreWebView2_4 on; an older one has no download event to refuse.
    if (auto four = webView_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
        auto download = handler<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [](WebViewWindow&, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                return downloadStarting(args);
            });
        if (FAILED(hr = four->add_DownloadStarting(download.get(), &token))) return hr;
    }

    fitToClientArea();
    controller_->put_IsVisible(TRUE);
    if (GetActiveWindow() == window_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return S_OK;
}

void WebViewWindow::fitToClientArea() {
    RECT client{};
    if (controller_ && window_ && GetClientRect(window_, &client)) controller_->put_Bounds(client);
}

bool WebViewWindow::ours(std::string const& uri) const {
    // The same scheme, host and port, followed by the path: a prefix alone
    // would let "http://127.0.0.1:80@elsewhere" or a longer port through.
    if (origin_.empty() || !uri.starts_with(origin_)) return false;
    return uri.size() == origin_.size() || uri[origin_.size()] == '/';
}

HRESULT WebViewWindow::navigationStarting(ICoreWebView2NavigationStartingEventArgs* args, bool frame) {
    if (!args) return E_POINTER;
    LPWSTR raw = nullptr;
    std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? takeText(raw) : std::string();
    if (ours(uri)) return S_OK;
    args->put_Cancel(TRUE);
    // A link the user followed goes to the browser; a page (or a frame of
    // it) that sends itself elsewhere by script gets nowhere, so that it
    // cannot open the browser over and over.
    BOOL user = FALSE;
    if (!frame && SUCCEEDED(args->get_IsUserInitiated(&user)) && user) openOutside(std::move(uri));
    return S_OK;
}

HRESULT WebViewWindow::newWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return E_POINTER;
    // Handled without a new web view: no window of the runtime's own opens,
    // and window.open answers null to the page.
    args->put_Handled(TRUE);
    BOOL user = FALSE;
    LPWSTR raw = nullptr;
    if (SUCCEEDED(args->get_IsUserInitiated(&user)) && user && SUCCEEDED(args->get_Uri(&raw)))
        openOutside(takeText(raw));
    return S_OK;
}

HRESULT WebViewWindow::titleChanged(ICoreWebView2* sender) {
    if (!sender || !window_) return S_OK;
    LPWSTR title = nullptr;
    if (FAILED(sender->get_DocumentTitle(&title))) return S_OK;
    SetWindowTextW(window_, title && *title ? title : L"Vidarium");
    CoTaskMemFree(title);
    return S_OK;
}

HRESULT WebViewWindow::permissionRequested(ICoreWebView2PermissionRequestedEventArgs* args) {
    // The page needs no camera, microphone, location, notification or
    // clipboard access; the program notifies by itself.
    return args ? args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY) : E_POINTER;
}

HRESULT WebViewWindow::downloadStarting(ICoreWebView2DownloadStartingEventArgs* args) {
    // The program's downloads are its own; the web view saves nothing, and
    // shows no download bar.
    if (!args) return E_POINTER;
    args->put_Cancel(TRUE);
    args->put_Handled(TRUE);
    return S_OK;
}

void WebViewWindow::navigate(std::string const& url) {
    origin_ = originOf(url);
    if (!webView_) return;
    if (HRESULT hr = webView_->Navigate(widen(url).c_str()); FAILED(hr))
        logf("无法打开页面: 0x{:08X}", static_cast<std::uint32_t>(hr));
}

void WebViewWindow::run() {
    if (closed_) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WebViewWindow::destroy() {
    discarding_ = true;
    if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK WebViewWindow::windowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lp);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->handle(window, msg, wp, lp) : DefWindowProcW(window, msg, wp, lp);
}

LRESULT WebViewWindow::handle(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE:
            if (controller_) {
                // A minimised web view is told so, and stops drawing.
                controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
                if (wp != SIZE_MINIMIZED) fitToClientArea();
            }
            return 0;
        case WM_MOVE:
            // Drop-down lists and other pop-ups of the page open where the
            // web view is now.
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_ACTIVATE: {
            LRESULT r = DefWindowProcW(window, msg, wp, lp);
            // The keyboard goes to the page, not to the empty frame around it.
            if (LOWORD(wp) != WA_INACTIVE && controller_)
                controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return r;
        }
        case WM_DPICHANGED: {
            // Moved to a screen of another scale: the size Windows suggests
            // keeps the page at the same physical size.
            auto const* r = reinterpret_cast<RECT const*>(lp);
            SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            closed_ = !discarding_;
            if (controller_) controller_->Close();
            webView_.reset();
            controller_.reset();
            // Only the user's closing ends the loop; the start-up's fallback
            // after a failed start runs a message box, which a stray WM_QUIT
            // would close at once.
            if (!discarding_) PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            window_ = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(window, msg, wp, lp);
}

}  // namespace

Result<std::unique_ptr<WindowHost>> createWebViewWindow(WindowOptions const& options) {
    // Exactly the loader beside the program, never one found on the search
    // path or in the working folder; its own imports come from System32.
    std::wstring const folder = programFolder();
    HMODULE loader = folder.empty() ? nullptr
                                    : LoadLibraryExW((folder + L"\\WebView2Loader.dll").c_str(), nullptr,
                                                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) {
        std::string why = errorText(GetLastError());
        logf("Error calling Webview2Loader: {}", why);
        return fail("找不到 WebView2Loader.dll: " + why);
    }
    auto* create = reinterpret_cast<CreateEnvironmentFn*>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) {
        std::string why = errorText(GetLastError());
        logf("Error calling Webview2Loader: {}", why);
        FreeLibrary(loader);
        return fail("WebView2Loader.dll 不含 CreateCoreWebView2EnvironmentWithOptions: " + why);
    }
    // The loader stays loaded: the runtime it started calls back through it
    // for as long as the process lives.
    auto window = std::make_unique<WebViewWindow>();
    VD_TRY(window->open(options, create));
    return std::unique_ptr<WindowHost>(std::move(window));
}

}  // namespace vd::platform::win
