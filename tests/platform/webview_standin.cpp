// WebView2Loader.dll of the tests: stands in for Microsoft's loader and the
// Edge runtime behind it, which do not run under wine. Put beside a copy of
// vidarium.exe, it is what the program's window host loads; it implements
// the environment, the controller and the web view of the real header
// (WebView2.h), writes down every call the host makes, and plays what a
// page would do when the test asks for it.
//
//   VD_WEBVIEW_STANDIN_LOG      the record, one line per call or event
//   VD_WEBVIEW_STANDIN_CONTROL  a file the test appends commands to:
//       title TEXT                   the page's title becomes TEXT
//       new-window user|script URI   window.open, by a click or by script
//       navigate user|script URI     the page goes to URI
//       frame-navigate URI           a frame of the page goes to URI
//       permission KIND              camera, microphone, geolocation,
//                                    notifications or clipboard-read
//       download URI                 a download starts
//   VD_WEBVIEW_STANDIN_FAIL     STAGE:HRESULT fails one step as a runtime
//       would: "call" (the loader's function answers it), "environment" or
//       "controller" (the completion gets it)
//   VD_WEBVIEW_STANDIN_RUNTIME  "old": a runtime without ICoreWebView2_4
//
// Completions and events reach the host as the runtime's do: later, through
// the message queue of the thread that created the environment.
#include <windows.h>

#include <objbase.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The linker-provided header of this module; its address is the module's HINSTANCE, so the window
// class is registered in this DLL rather than in the program's executable.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first asks for the length in wide characters, the
// second fills a string of exactly that size. Empty input is answered at once without calling the
// API.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse conversion, done the same way; both lengths are passed explicitly, so no terminating
// null is written or needed.
std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Reads into a buffer of 32768 wide characters, the most an environment value can hold. A return
// of 0 (unset or empty) or of 32768 or more (the size it would need) gives an empty string, so
// every caller treats such a value as unset.
std::wstring environment(wchar_t const* name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// Appends one line to the record. Each line is one write, so that the test
// never reads half of one.
void record(std::string const& line) {
    // Static, so the variable is read once, on the first record; changing it later in the process
    // has no effect.
    static std::wstring const path = environment(L"VD_WEBVIEW_STANDIN_LOG");
    if (path.empty()) return;
    // Opened and closed for each line: FILE_APPEND_DATA puts every write at the end, the share
    // flags let the test read or delete the file between lines, and OPEN_ALWAYS creates it for the
    // first line.
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string whole = line + "\n";
    DWORD written = 0;
    WriteFile(f, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
    CloseHandle(f);
}

std::string flag(BOOL b) {
    return b ? "1" : "0";
}

// Lowercase hex without a 0x prefix; the parent window handle is recorded this way.
std::string hex(std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// What VD_WEBVIEW_STANDIN_FAIL asks of one stage; S_OK for the others.
HRESULT failureOf(char const* stage) {
    // Read anew on each call, so a test can change it between steps. Only the text before the
    // first colon is compared with the stage, so a spec for another stage, or one with no colon,
    // gives S_OK; the rest is parsed as hexadecimal, with or without 0x, and cast to HRESULT.
    std::string spec = utf8(environment(L"VD_WEBVIEW_STANDIN_FAIL"));
    auto colon = spec.find(':');
    if (colon == std::string::npos || spec.substr(0, colon) != stage) return S_OK;
    return static_cast<HRESULT>(std::stoul(spec.substr(colon + 1), nullptr, 16));
}

// Also read on each call; only the exact value old counts.
bool oldRuntime() {
    return environment(L"VD_WEBVIEW_STANDIN_RUNTIME") == L"old";
}

// Copies the text and its terminating null into CoTaskMemAlloc memory, as COM out-strings must be,
// for the caller to free with CoTaskMemFree; nullptr if the allocation fails.
LPWSTR taskText(std::wstring const& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

// Runs work later on the thread that made it, through a message-only window
// of that thread, and reads the control file there every tenth of a second.
class Later {
public:
    // One instance per process, built on first use, so its message-only window belongs to the
    // thread that first posts work or sets a command handler.
    static Later& instance() {
        static Later later;
        return later;
    }
    // Queues the work and posts one WM_APP for it; proc runs one item per message, so items and
    // messages stay in step and the items run in the order posted.
    void post(std::function<void()> work) {
        work_.push_back(std::move(work));
        PostMessageW(window_, WM_APP, 0, 0);
    }
    // Set by the live WebView and cleared by its destructor. While it is empty poll reads nothing,
    // so commands appended before a web view exists wait in the file until one does.
    std::function<void(std::string const&)> onCommand;

private:
    // Registers the class in this DLL's module, makes a message-only window (HWND_MESSAGE: never
    // shown, receives only posted and timer messages) and starts timer 1 at 100 ms for the control
    // file.
    Later() {
        auto self = reinterpret_cast<HINSTANCE>(&__ImageBase);
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = self;
        wc.lpszClassName = L"VidariumWebViewStandIn";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
        SetTimer(window_, 1, 100, nullptr);
    }

    // WM_APP runs the oldest queued item; moving it out and popping it before the call lets the
    // work post further items without disturbing the one running. WM_TIMER reads the control file,
    // and every other message goes to the default procedure.
    static LRESULT CALLBACK proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_APP) {
            auto& self = instance();
            if (self.work_.empty()) return 0;
            auto work = std::move(self.work_.front());
            self.work_.pop_front();
            work();
            return 0;
        }
        if (msg == WM_TIMER) {
            instance().poll();
            return 0;
        }
        return DefWindowProcW(window, msg, wp, lp);
    }

    // The whole lines appended to the control file since the last look.
    void poll() {
        // The control path, like the record's, is read once per process.
        static std::wstring const path = environment(L"VD_WEBVIEW_STANDIN_CONTROL");
        if (path.empty() || !onCommand) return;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        std::string all;
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
        CloseHandle(f);
        while (true) {
            // Only lines ended by \n are taken; a partial last line waits for a later poll, since
            // done_ stays at its start. With the file "title A\nnav" and done_ 0, "title A" is
            // handled, done_ becomes 8 and "nav" waits.
            auto end = all.find('\n', done_);
            if (end == std::string::npos) break;
            std::string line = all.substr(done_, end - done_);
            done_ = end + 1;
            // A CRLF line loses its \r; empty lines are skipped but still counted into done_.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) onCommand(line);
        }
    }

    HWND window_ = nullptr;
    std::deque<std::function<void()>> work_;
    // Byte offset in the control file just past the last whole line handled.
    size_t done_ = 0;
};

// IUnknown for one object that answers to the interfaces `offers` names.
template <class Interface>
class Object : public Interface {
public:
    // Answers IUnknown and whatever the subclass's offers accepts, always with the same pointer
    // and one added reference; any other IID clears *out and gives E_NOINTERFACE, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !offers(iid)) return E_NOINTERFACE;
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    // Every object starts with one reference, its creator's; the count is atomic, so AddRef and
    // Release may come from any thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The last Release deletes the object; the destructor is protected so that nothing else
    // deletes it.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Object() = default;
    // The IIDs beyond IUnknown that this object answers to.
    [[nodiscard]] virtual bool offers(REFIID iid) const = 0;

    // A method the host is not expected to call: written down, refused.
    HRESULT unused(char const* name) {
        record(std::string("unexpected ") + name);
        return E_NOTIMPL;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// Defines an override that records "unexpected NAME" and returns E_NOTIMPL; the argument types are
// listed only so the signature matches the interface, and the arguments stay unnamed.
#define VD_UNUSED(name, ...)                               \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
        return unused(#name);                              \
    }

// The handlers of one event, called in the order they were added.
template <class Handler>
class Event {
public:
    // name_ is kept as a pointer, so it must outlive the event; every caller passes a string
    // literal.
    explicit Event(char const* name) : name_(name) {}
    // Drops the reference each handler still holds, whether or not the host removed it before.
    ~Event() {
        for (auto& [token, h] : handlers_) h->Release();
    }
    // Keeps a reference to the handler until it is removed or the event ends, and hands out tokens
    // 1, 2, 3 counted per event, so tokens of different events may be equal.
    HRESULT add(Handler* h, EventRegistrationToken* token) {
        if (!h || !token) return E_POINTER;
        h->AddRef();
        token->value = ++next_;
        handlers_.emplace_back(token->value, h);
        record(std::string("add_") + name_);
        return S_OK;
    }
    // Finds the handler by its token, releases and erases it; an unknown or already removed token
    // changes nothing, records nothing and still gives S_OK.
    HRESULT remove(EventRegistrationToken token) {
        for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
            if (it->first == token.value) {
                it->second->Release();
                handlers_.erase(it);
                record(std::string("remove_") + name_);
                return S_OK;
            }
        return S_OK;
    }
    [[nodiscard]] bool empty() const { return handlers_.empty(); }
    template <class... Args>
    void fire(Args... args) {
        // Fires on a copy of the list, so handlers added or removed by a handler during the call
        // take effect from the next firing.
        auto copy = handlers_;
        for (auto& [token, h] : copy) h->Invoke(args...);
    }

private:
    char const* name_;
    // Token and handler pairs, in the order added.
    std::vector<std::pair<std::int64_t, Handler*>> handlers_;
    std::int64_t next_ = 0;
};

class Settings final : public Object<ICoreWebView2Settings> {
public:
// Each setting gets a getter that reads the map and a setter that stores the value and records
// "put_NAME 1" or "put_NAME 0"; the map key is the setting's name as text.
#define VD_SETTING(name)                                     \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { \
        if (!v) return E_POINTER;                            \
        *v = values_[#name];                                 \
        return S_OK;                                         \
    }                                                        \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {  \
        values_[#name] = v;                                  \
        record(std::string("put_") + #name + " " + flag(v)); \
        return S_OK;                                         \
    }
    VD_SETTING(IsScriptEnabled)
    VD_SETTING(IsWebMessageEnabled)
    VD_SETTING(AreDefaultScriptDialogsEnabled)
    VD_SETTING(IsStatusBarEnabled)
    VD_SETTING(AreDevToolsEnabled)
    VD_SETTING(AreDefaultContextMenusEnabled)
    VD_SETTING(AreHostObjectsAllowed)
    VD_SETTING(IsZoomControlEnabled)
    VD_SETTING(IsBuiltInErrorPageEnabled)
#undef VD_SETTING

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        return IsEqualIID(iid, IID_ICoreWebView2Settings);
    }
    // The runtime's defaults: everything on.
    std::map<std::string, BOOL> values_{
        {"IsScriptEnabled", TRUE},       {"IsWebMessageEnabled", TRUE},  {"AreDefaultScriptDialogsEnabled", TRUE},
        {"IsStatusBarEnabled", TRUE},    {"AreDevToolsEnabled", TRUE},   {"AreDefaultContextMenusEnabled", TRUE},
        {"AreHostObjectsAllowed", TRUE}, {"IsZoomControlEnabled", TRUE}, {"IsBuiltInErrorPageEnabled", TRUE}};
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    // Carries one navigation to the handlers; the Cancel a handler puts is read back by
    // WebView::navigation once all of them ran.
    NavigationStartingArgs(std::string uri, BOOL user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = taskText(wide(uri_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = user_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = FALSE;
        return S_OK;
    }
    VD_UNUSED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
        // Every navigation reports the same id.
        if (!v) return E_POINTER;
        *v = 1;
        return S_OK;
    }
    [[nodiscard]] BOOL cancel() const { return cancel_; }

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        return IsEqualIID(iid, IID_ICoreWebView2NavigationStartingEventArgs);
    }
    std::string uri_;
    BOOL user_;
    BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::string uri, BOOL user) : uri_(std::move(uri)), user_(user) {}
    // Drops the reference put_NewWindow took, if a window was put.
    ~NewWindowArgs() override {
        if (newWindow_) newWindow_->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = taskText(wide(uri_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
        // AddRef before Release, so putting the same window twice never lets its count reach zero
        // in between.
        if (w) w->AddRef();
        if (newWindow_) newWindow_->Release();
        newWindow_ = w;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** w) override {
        // Hands the caller a reference of its own, or nullptr with S_OK when no window was put.
        if (!w) return E_POINTER;
        *w = newWindow_;
        if (newWindow_) newWindow_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = user_;
        return S_OK;
    }
    VD_UNUSED(GetDeferral, ICoreWebView2Deferral**)
    VD_UNUSED(get_WindowFeatures, ICoreWebView2WindowFeatures**)
    [[nodiscard]] BOOL handled() const { return handled_; }
    // Whether a handler put a window; the record writes it as new-window=1 or new-window=0.
    [[nodiscard]] bool hasNewWindow() const { return newWindow_ != nullptr; }

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        return IsEqualIID(iid, IID_ICoreWebView2NewWindowRequestedEventArgs);
    }
    std::string uri_;
    BOOL user_;
    BOOL handled_ = FALSE;
    ICoreWebView2* newWindow_ = nullptr;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
public:
    explicit PermissionArgs(COREWEBVIEW2_PERMISSION_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = taskText(L"http://127.0.0.1/");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        if (!kind) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
        if (!state) return E_POINTER;
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        // The state a handler decides; permissionName turns it into the record's word.
        state_ = state;
        return S_OK;
    }
    VD_UNUSED(GetDeferral, ICoreWebView2Deferral**)
    [[nodiscard]] COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        return IsEqualIID(iid, IID_ICoreWebView2PermissionRequestedEventArgs);
    }
    COREWEBVIEW2_PERMISSION_KIND kind_;
    COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class DownloadArgs final : public Object<ICoreWebView2DownloadStartingEventArgs> {
public:
    VD_UNUSED(get_DownloadOperation, ICoreWebView2DownloadOperation**)
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
        // A fixed path; put_ResultFilePath is refused, so a host that tries to change it leaves an
        // unexpected line.
        if (!path) return E_POINTER;
        *path = taskText(L"C:\\users\\Downloads\\file.bin");
        return S_OK;
    }
    VD_UNUSED(put_ResultFilePath, LPCWSTR)
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled_ = v;
        return S_OK;
    }
    VD_UNUSED(GetDeferral, ICoreWebView2Deferral**)
    [[nodiscard]] BOOL cancel() const { return cancel_; }
    [[nodiscard]] BOOL handled() const { return handled_; }

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        return IsEqualIID(iid, IID_ICoreWebView2DownloadStartingEventArgs);
    }
    BOOL cancel_ = FALSE;
    BOOL handled_ = FALSE;
};

// Any state but allow or deny, the untouched default included, is written as default.
std::string permissionName(COREWEBVIEW2_PERMISSION_STATE state) {
    switch (state) {
        case COREWEBVIEW2_PERMISSION_STATE_ALLOW:
            return "allow";
        case COREWEBVIEW2_PERMISSION_STATE_DENY:
            return "deny";
        default:
            return "default";
    }
}

class WebView final : public Object<ICoreWebView2_4> {
public:
    WebView() {
        // Registers itself as the receiver of control-file commands; with several web views alive,
        // the latest one made receives them and the first to end stops them for all.
        Later::instance().onCommand = [this](std::string const& line) { command(line); };
    }
    ~WebView() override {
        settings_->Release();
        Later::instance().onCommand = nullptr;
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        // Hands out a new reference to the same Settings object every time, so values put through
        // one pointer are seen through all.
        if (!settings) return E_POINTER;
        settings_->AddRef();
        *settings = settings_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = taskText(wide(source_));
        return S_OK;
    }
    // Records the call at once and fires NavigationStarting later from the queue, as a runtime
    // would; the AddRef keeps this web view alive until the posted work runs and releases it.
    // Navigations the host asks for count as not started by the user.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (!uri) return E_INVALIDARG;
        std::string target = utf8(uri);
        record("Navigate " + target);
        AddRef();
        Later::instance().post([this, target] {
            navigation(navigationStarting_, "NavigationStarting", target, FALSE);
            Release();
        });
        return S_OK;
    }
    VD_UNUSED(NavigateToString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return navigationStarting_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
        return navigationStarting_.remove(t);
    }
    VD_UNUSED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_ContentLoading, EventRegistrationToken)
    VD_UNUSED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_SourceChanged, EventRegistrationToken)
    VD_UNUSED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_HistoryChanged, EventRegistrationToken)
    VD_UNUSED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_NavigationCompleted, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventRegistrationToken* t) override {
        return frameNavigationStarting_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
        return frameNavigationStarting_.remove(t);
    }
    VD_UNUSED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_FrameNavigationCompleted, EventRegistrationToken)
    VD_UNUSED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_ScriptDialogOpening, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                      EventRegistrationToken* t) override {
        return permissionRequested_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken t) override {
        return permissionRequested_.remove(t);
    }
    VD_UNUSED(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_ProcessFailed, EventRegistrationToken)
    VD_UNUSED(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
              ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
    VD_UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    VD_UNUSED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
    VD_UNUSED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
              ICoreWebView2CapturePreviewCompletedHandler*)
    VD_UNUSED(Reload)
    VD_UNUSED(PostWebMessageAsJson, LPCWSTR)
    VD_UNUSED(PostWebMessageAsString, LPCWSTR)
    VD_UNUSED(add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_WebMessageReceived, EventRegistrationToken)
    VD_UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    VD_UNUSED(get_BrowserProcessId, UINT32*)
    VD_UNUSED(get_CanGoBack, BOOL*)
    VD_UNUSED(get_CanGoForward, BOOL*)
    VD_UNUSED(GoBack)
    VD_UNUSED(GoForward)
    VD_UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
    VD_UNUSED(Stop)
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return newWindowRequested_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
        return newWindowRequested_.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* h,
                                                       EventRegistrationToken* t) override {
        return documentTitleChanged_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken t) override {
        return documentTitleChanged_.remove(t);
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
        if (!title) return E_POINTER;
        *title = taskText(wide(title_));
        return S_OK;
    }
    VD_UNUSED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    VD_UNUSED(RemoveHostObjectFromScript, LPCWSTR)
    VD_UNUSED(OpenDevToolsWindow)
    VD_UNUSED(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
              EventRegistrationToken*)
    VD_UNUSED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
    VD_UNUSED(get_ContainsFullScreenElement, BOOL*)
    VD_UNUSED(add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_WebResourceRequested, EventRegistrationToken)
    VD_UNUSED(AddWebResourceRequestedFilter, LPCWSTR const, COREWEBVIEW2_WEB_RESOURCE_CONTEXT const)
    VD_UNUSED(RemoveWebResourceRequestedFilter, LPCWSTR const, COREWEBVIEW2_WEB_RESOURCE_CONTEXT const)
    VD_UNUSED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_WindowCloseRequested, EventRegistrationToken)
    // ICoreWebView2_2
    VD_UNUSED(add_WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler*,
              EventRegistrationToken*)
    VD_UNUSED(remove_WebResourceResponseReceived, EventRegistrationToken)
    VD_UNUSED(NavigateWithWebResourceRequest, ICoreWebView2WebResourceRequest*)
    VD_UNUSED(add_DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_DOMContentLoaded, EventRegistrationToken)
    VD_UNUSED(get_CookieManager, ICoreWebView2CookieManager**)
    VD_UNUSED(get_Environment, ICoreWebView2Environment**)
    // ICoreWebView2_3
    VD_UNUSED(TrySuspend, ICoreWebView2TrySuspendCompletedHandler*)
    VD_UNUSED(Resume)
    VD_UNUSED(get_IsSuspended, BOOL*)
    VD_UNUSED(SetVirtualHostNameToFolderMapping, LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND)
    VD_UNUSED(ClearVirtualHostNameToFolderMapping, LPCWSTR)
    // ICoreWebView2_4
    VD_UNUSED(add_FrameCreated, ICoreWebView2FrameCreatedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_FrameCreated, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
        return downloadStarting_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken t) override {
        return downloadStarting_.remove(t);
    }

private:
    [[nodiscard]] bool offers(REFIID iid) const override {
        // ICoreWebView2 always; the newer interfaces only unless VD_WEBVIEW_STANDIN_RUNTIME is
        // old, in which case a host asking for ICoreWebView2_4 gets E_NOINTERFACE although the
        // object implements it.
        if (IsEqualIID(iid, IID_ICoreWebView2)) return true;
        if (oldRuntime()) return false;
        return IsEqualIID(iid, IID_ICoreWebView2_2) || IsEqualIID(iid, IID_ICoreWebView2_3) ||
               IsEqualIID(iid, IID_ICoreWebView2_4);
    }

    void navigation(Event<ICoreWebView2NavigationStartingEventHandler>& event, char const* name, std::string const& uri,
                    BOOL user) {
        auto* args = new NavigationStartingArgs(uri, user);
        // The args start with the one reference held here; a handler that keeps them takes its
        // own, so the Release below frees them only when no handler holds them.
        event.fire(static_cast<ICoreWebView2*>(this), args);
        record(std::string(name) + " " + uri + " user=" + flag(user) + " cancel=" + flag(args->cancel()));
        if (!args->cancel() && &event == &navigationStarting_) source_ = uri;
        args->Release();
    }

    // One line of the control file: what the page (or the user in it) does.
    void command(std::string const& line) {
        // The verb runs up to the first space; with no space the whole line is the verb and rest
        // is empty.
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        // "user URI" or "script URI"
        auto initiated = [&](BOOL& user) {
            auto gap = rest.find(' ');
            user = rest.substr(0, gap) == "user";
            return gap == std::string::npos ? std::string() : rest.substr(gap + 1);
        };
        if (verb == "title") {
            title_ = rest;
            // The title event carries no args object; handlers read the text back through
            // get_DocumentTitle, which is why title_ is set before firing.
            documentTitleChanged_.fire(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
            record("DocumentTitleChanged " + rest);
        } else if (verb == "new-window") {
            BOOL user = FALSE;
            std::string uri = initiated(user);
            auto* args = new NewWindowArgs(uri, user);
            newWindowRequested_.fire(static_cast<ICoreWebView2*>(this), args);
            // The line shows what the handlers did: handled=1 if one set Handled, new-window=1 if
            // one put a window.
            record("NewWindowRequested " + uri + " user=" + flag(user) + " handled=" + flag(args->handled()) +
                   " new-window=" + (args->hasNewWindow() ? "1" : "0"));
            args->Release();
        } else if (verb == "navigate") {
            BOOL user = FALSE;
            std::string uri = initiated(user);
            navigation(navigationStarting_, "NavigationStarting", uri, user);
        } else if (verb == "frame-navigate") {
            navigation(frameNavigationStarting_, "FrameNavigationStarting", rest, FALSE);
        } else if (verb == "permission") {
            // An unknown kind still fires, as COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION, and
            // its text is kept in the record.
            static std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> const kinds{
                {"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
                {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
                {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
                {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
                {"clipboard-read", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}};
            auto kind = kinds.find(rest);
            auto* args = new PermissionArgs(kind == kinds.end() ? COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION
                                                                : kind->second);
            permissionRequested_.fire(static_cast<ICoreWebView2*>(this), args);
            record("PermissionRequested " + rest + " state=" + permissionName(args->state()));
            args->Release();
        } else if (verb == "download") {
            // With no handler added, no event fires and the line says unhandled, so a host that
            // never subscribed shows in the record.
            if (downloadStarting_.empty()) {
                record("DownloadStarting " + rest + " unhandled");
                return;
            }
            auto* args = new DownloadArgs;
            downloadStarting_.fire(static_cast<ICoreWebView2*>(this), args);
            record("DownloadStarting " + rest + " cancel=" + flag(args->cancel()) +
                   " handled=" + flag(args->handled()));
            args->Release();
        } else {
            // Unknown verbs are recorded rather than dropped, so a mistyped command shows in the
            // record.
            record("unknown command " + line);
        }
    }

    // Held with the reference it was made with, which the destructor releases.
    Settings* settings_ = new Settings;
    // A new web view starts on about:blank, which get_Source answers until a top-level navigation
    // goes through.
    std::string source_ = "about:blank";
    std::string title_;
    Event<ICoreWebView2NavigationStartingEventHandler> navigationStarting_{"NavigationStarting"};
    Event<ICoreWebView2NavigationStartingEventHandler> frameNavigationStarting_{"FrameNavigationStarting"};
    Event<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested_{"NewWindowRequested"};
    Event<ICoreWebView2DocumentTitleChangedEventHandler> documentTitleChanged_{"DocumentTitleChanged"};
    Event<ICoreWebView2PermissionRequestedEventHandler> permissionRequested_{"PermissionRequested"};
    Event<ICoreWebView2DownloadStartingEventHandler> downloadStarting_{"DownloadStarting"};
};

class Controller final : public Object<ICoreWebView2Controller> {
public:
    // The parent is kept only to be read back; put_ParentWindow is refused.
    explicit Controller(HWND parent) : parent_(parent) {}
    ~Controller() override {
        if (webView_) webView_->Release();
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        visible_ = v;
        record("put_IsVisible " + flag(v));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
        if (!r) return E_POINTER;
        *r = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        bounds_ = r;
        // Records left, top, right and bottom in that order, such as "put_Bounds 0 0 800 600".
        record("put_Bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
               " " + std::to_string(r.bottom));
        return S_OK;
    }
    VD_UNUSED(get_ZoomFactor, double*)
    VD_UNUSED(put_ZoomFactor, double)
    VD_UNUSED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_ZoomFactorChanged, EventRegistrationToken)
    VD_UNUSED(SetBoundsAndZoomFactor, RECT, double)
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        // The reason is recorded as its numeric enum value.
        record("MoveFocus " + std::to_string(static_cast<int>(reason)));
        return S_OK;
    }
    VD_UNUSED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_MoveFocusRequested, EventRegistrationToken)
    VD_UNUSED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_GotFocus, EventRegistrationToken)
    VD_UNUSED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_LostFocus, EventRegistrationToken)
    VD_UNUSED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
    VD_UNUSED(remove_AcceleratorKeyPressed, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (!parent) return E_POINTER;
        *parent = parent_;
        return S_OK;
    }
    VD_UNUSED(put_ParentWindow, HWND)
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        record("NotifyParentWindowPositionChanged");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Only marks the controller closed: a web view it made stays alive until the controller
        // ends, but get_CoreWebView2 answers ERROR_INVALID_STATE from now on.
        record("Close");
        closed_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) override {
        // The web view is made on the first request and the same one is returned afterwards, each
        // time with a reference for the caller; the controller keeps its own until it ends.
        if (!webView) return E_POINTER;
        if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (!webView_) webView_ = new WebView;
        webView_->AddRef();
        *webView = webView_;
        return S_OK;
    }

private:
    [[nodiscard]] bool offers(REFIID iid) const override { return IsEqualIID(iid, IID_ICoreWebView2Controller); }
    HWND parent_;
    WebView* webView_ = nullptr;
    RECT bounds_{};
    // A new controller reports itself visible until the host puts otherwise.
    BOOL visible_ = TRUE;
    bool closed_ = false;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    // Checks its arguments at once, then completes later from the queue: with controller named in
    // VD_WEBVIEW_STANDIN_FAIL the handler gets that HRESULT and a null controller, otherwise a new
    // Controller. The AddRef keeps the handler alive until the posted work has called it.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!handler) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        record("CreateCoreWebView2Controller " + hex(reinterpret_cast<std::uintptr_t>(parent)));
        handler->AddRef();
        Later::instance().post([handler, parent] {
            HRESULT hr = failureOf("controller");
            Controller* controller = FAILED(hr) ? nullptr : new Controller(parent);
            handler->Invoke(hr, controller);
            // Drops the creation reference once the handler has had its chance to AddRef what it
            // keeps.
            if (controller) controller->Release();
            handler->Release();
        });
        return S_OK;
    }
    VD_UNUSED(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**)
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        if (!version) return E_POINTER;
        *version = taskText(L"0.0.0.0 (stand-in)");
        return S_OK;
    }
    VD_UNUSED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
              EventRegistrationToken*)
    VD_UNUSED(remove_NewBrowserVersionAvailable, EventRegistrationToken)

private:
    [[nodiscard]] bool offers(REFIID iid) const override { return IsEqualIID(iid, IID_ICoreWebView2Environment); }
};

// Names the COM apartment of the calling thread for the record: sta, mta, other, or none when COM
// is not set up on that thread.
std::string apartment() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
    switch (type) {
        case APTTYPE_STA:
        case APTTYPE_MAINSTA:
            return "sta";
        case APTTYPE_MTA:
            return "mta";
        default:
            return "other";
    }
}

}  // namespace

// The loader's one function the host uses (exported by name through
// webview_standin.def, as Microsoft's loader exports it).
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // Recorded before any check, so a call with a null handler or a failing call stage still
    // leaves a line.
    record("CreateCoreWebView2EnvironmentWithOptions browser=" + utf8(browserFolder ? browserFolder : L"") +
           " user-data=" + utf8(userDataFolder ? userDataFolder : L"") + " options=" + (options ? "1" : "0") +
           " apartment=" + apartment());
    if (!handler) return E_POINTER;
    // The call stage fails synchronously and no completion follows; the environment stage fails
    // later through the handler.
    if (HRESULT hr = failureOf("call"); FAILED(hr)) return hr;
    handler->AddRef();
    // The first use of Later, so its message window is made here, on the calling thread, where
    // this completion and every later completion and event then run.
    Later::instance().post([handler] {
        HRESULT hr = failureOf("environment");
        Environment* environment = FAILED(hr) ? nullptr : new Environment;
        handler->Invoke(hr, environment);
        if (environment) environment->Release();
        handler->Release();
    });
    return S_OK;
}
