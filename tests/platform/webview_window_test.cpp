// vidarium.exe's own window under wine. Microsoft's runtime does not run
// here, so a copy of the program gets the tests' stand-in loader beside it
// (webview_standin.cpp, built as WebView2Loader.dll), which records what the
// window host asks of the runtime and plays the page's part on command. The
// window is looked at from here with the system's own calls; the default
// browser is the tests' script (support/wine_browser.h). Without a loader,
// with one that fails, and with Microsoft's loader but no runtime, the
// program falls back to the browser.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>
#include <winver.h>

#include "support/sandbox.h"
#include "support/wine_browser.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;

// Wine starts a program in a few seconds; on a loaded machine, in many more.
constexpr auto patience = 90s;

// Asks `ready` every tenth of a second until it answers true or patience
// runs out.
bool eventually(std::function<bool()> const& ready) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::wstring wide(std::string const& utf8) {
    return pathOf(utf8).wstring();
}

std::string narrow(std::wstring const& text) {
    return textOf(test::fs::path(text));
}

std::wstring classOf(HWND window) {
    wchar_t name[256] = {};
    int n = GetClassNameW(window, name, 256);
    return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring titleOf(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The top-level windows of one process, of a class or with a title when
// these are given.
std::vector<HWND> windowsOf(DWORD pid, std::wstring const& cls, std::wstring const& title = {}) {
    struct Search {
        DWORD pid;
        std::wstring const& cls;
        std::wstring const& title;
        std::vector<HWND> found;
    } search{pid, cls, title, {}};
    EnumWindows(
        [](HWND window, LPARAM lp) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s.pid && (s.cls.empty() || classOf(window) == s.cls) &&
                (s.title.empty() || titleOf(window) == s.title))
                s.found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string hexOf(HWND window) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return buf;
}

bool hasLine(std::string const& text, std::string const& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

size_t countLines(std::string const& text, std::string const& prefix) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        n += text.compare(at, prefix.size(), prefix) == 0;
        at = end + 1;
    }
    return n;
}

// The last line of `text` that starts with `prefix`, or "".
std::string lastLine(std::string const& text, std::string const& prefix) {
    std::string last;
    for (size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) last = text.substr(at, end - at);
        at = end + 1;
    }
    return last;
}

std::string localAppData() {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path) out = narrow(path);
    CoTaskMemFree(path);
    return out;
}

// What sits beside the program's copy.
enum class Loader { none, standIn, microsoft };

// A copy of vidarium.exe in a folder of its own, with its loader, started
// the way the desktop starts it (with its window) on a free port. The
// stand-in's record and control files, the configuration and the program's
// output are in the sandbox.
class WindowedProgram {
public:
    WindowedProgram(Sandbox const& box, Loader loader, std::vector<std::string> args = {},
                    std::vector<std::string> env = {})
        : box_(box) {
        test::fs::create_directories(box.path() / "app");
        test::fs::copy_file(pathOf(VD_BINARY), box.path() / "app/vidarium.exe");
        if (loader == Loader::standIn)
            test::fs::copy_file(pathOf(VD_WEBVIEW_STANDIN), box.path() / "app/WebView2Loader.dll");
        if (loader == Loader::microsoft)
            test::fs::copy_file(pathOf(VD_WEBVIEW2_LOADER), box.path() / "app/WebView2Loader.dll");
        test::writeAll(box / "control", "");
        args.insert(args.begin(), {"-port", "0", "-config-dir", box / "cfg"});
        env.push_back("VD_WEBVIEW_STANDIN_LOG=" + (box / "record"));
        env.push_back("VD_WEBVIEW_STANDIN_CONTROL=" + (box / "control"));
        proc_.emplace(test::Program{box / "app/vidarium.exe"}, args, box.path(), env);
        port_ = proc_->waitForPort(patience);
        pid_ = static_cast<DWORD>(proc_->pid());
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] DWORD pid() const { return pid_; }
    [[nodiscard]] std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    [[nodiscard]] test::Process& process() { return *proc_; }
    // What the stand-in wrote down, and the program's log.
    [[nodiscard]] std::string record() const { return test::readAll(box_ / "record"); }
    [[nodiscard]] std::string log() const { return test::readAll(box_ / "cfg/vidarium.log"); }

    // Has the stand-in play one command (webview_standin.cpp names them).
    void command(std::string const& line) const {
        std::ofstream out(pathOf(box_ / "control"), std::ios::binary | std::ios::app);
        out << line << "\n";
    }

    // Waits for the record to hold `line`.
    [[nodiscard]] bool recorded(std::string const& line) const {
        return eventually([&] { return hasLine(record(), line); });
    }

    // The program's main window, once it is there; null when it never came.
    [[nodiscard]] HWND window() const {
        HWND found = nullptr;
        eventually([&] {
            auto all = windowsOf(pid_, L"VidariumWindow");
            found = all.empty() ? nullptr : all.front();
            return found != nullptr;
        });
        return found;
    }

private:
    Sandbox const& box_;
    std::optional<test::Process> proc_;
    int port_ = 0;
    DWORD pid_ = 0;
};

class WebViewWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::underWine())
            GTEST_SKIP() << "the stand-in runtime and the browser script are for wine; on Windows the real ones run";
        ASSERT_TRUE(test::useBrowserHook());
        browserStart_ = test::browserLog().size();
    }

    // The addresses the browser got since the test started (the script's
    // file lives as long as the build folder).
    [[nodiscard]] std::string opened() const { return test::browserLog().substr(browserStart_); }

    // An address no other test gives the browser.
    [[nodiscard]] std::string unique(std::string const& what) const {
        return "https://example.com/" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
               "/" + what;
    }

    Sandbox box_;
    size_t browserStart_ = 0;
};

// The log line of the start-up's fallback.
constexpr char const* fallbackLine = "无法创建内嵌窗口（通常是这台机器缺少 WebView2 Runtime），改用浏览器";

// How the window is made, for each way of starting it.
struct Start {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool devTools;   // and the browser's context menu
    bool downloads;  // the runtime has the download event to refuse
};

// Named in the test list by its name, not its bytes.
void PrintTo(Start const& start, std::ostream* out) {
    *out << start.name;
}

class WebViewWindowStart : public WebViewWindow, public ::testing::WithParamInterface<Start> {};

TEST_P(WebViewWindowStart, IsMadeSizedAndNavigatedAndClosingEndsTheProgram) {
    Start const& start = GetParam();
    WindowedProgram app(box_, Loader::standIn, start.args, start.env);
    ASSERT_GT(app.port(), 0) << app.process().err();
    HWND window = app.window();
    ASSERT_NE(window, nullptr) << app.log();

    EXPECT_EQ(titleOf(window), L"Vidarium");
    auto const style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    for (DWORD bit : {WS_CAPTION, WS_BORDER, WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_VISIBLE})
        EXPECT_EQ(style & bit, bit) << std::hex << "style " << style << " lacks " << bit;
    EXPECT_EQ(style & (WS_CHILD | WS_POPUP), 0u) << std::hex << style;
    EXPECT_EQ(GetParent(window), nullptr);

    // 1280 x 820 at the display's scale, centred in the work area.
    HDC dc = GetDC(nullptr);
    int const dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    int const width = static_cast<int>(1280.0 * dpi / 96), height = static_cast<int>(820.0 * dpi / 96);
    EXPECT_NE(app.log().find("窗口 " + std::to_string(width) + "x" + std::to_string(height) + " 物理像素"),
              std::string::npos)
        << app.log();
    RECT outer{}, work{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    ASSERT_GE(work.right - work.left, width) << "the test display is too small for the window";
    ASSERT_GE(work.bottom - work.top, height) << "the test display is too small for the window";
    EXPECT_EQ(outer.right - outer.left, width);
    EXPECT_EQ(outer.bottom - outer.top, height);
    EXPECT_LE(std::abs((outer.left + outer.right) - (work.left + work.right)), 1);
    EXPECT_LE(std::abs((outer.top + outer.bottom) - (work.top + work.bottom)), 1);

    // The page, in a web view inside this window filling its client area.
    ASSERT_TRUE(app.recorded("NavigationStarting " + app.page() + " user=0 cancel=0")) << app.record();
    std::string const record = app.record();
    EXPECT_TRUE(hasLine(record, "Navigate " + app.page())) << record;
    EXPECT_TRUE(hasLine(record, "CreateCoreWebView2EnvironmentWithOptions browser= user-data=" + localAppData() +
                                    "\\Vidarium\\WebView2 options=0 apartment=sta"))
        << record;
    EXPECT_TRUE(hasLine(record, "CreateCoreWebView2Controller " + hexOf(window))) << record;
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    EXPECT_TRUE(hasLine(record, "put_Bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom)))
        << record;
    std::string const tools = start.devTools ? "1" : "0";
    for (std::string line : {"put_AreDevToolsEnabled " + tools, "put_AreDefaultContextMenusEnabled " + tools,
                             std::string("put_AreHostObjectsAllowed 0"), std::string("put_IsWebMessageEnabled 0")})
        EXPECT_TRUE(hasLine(record, line)) << line << "\n" << record;
    for (char const* event : {"NavigationStarting", "FrameNavigationStarting", "NewWindowRequested",
                              "PermissionRequested", "DocumentTitleChanged"})
        EXPECT_TRUE(hasLine(record, std::string("add_") + event)) << event << "\n" << record;
    EXPECT_EQ(hasLine(record, "add_DownloadStarting"), start.downloads) << record;
    EXPECT_EQ(record.find("unexpected "), std::string::npos) << record;

    // Closing the window ends the program at once, and well.
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    auto status = app.process().wait(patience);
    ASSERT_TRUE(status) << "still running after the window was closed";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(hasLine(app.record(), "Close")) << app.record();
    EXPECT_NE(app.log().find("窗口已关闭，退出"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find(fallbackLine), std::string::npos) << "the window worked: no browser";
    EXPECT_FALSE(hasLine(opened(), app.page())) << opened();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WebViewWindowStart,
    ::testing::Values(Start{"Plain", {}, {}, false, true}, Start{"WithConsole", {"-console"}, {}, true, true},
                      Start{"OnAnOlderRuntime", {}, {"VD_WEBVIEW_STANDIN_RUNTIME=old"}, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(WebViewWindow, FollowsTheWindowsSizeTitleAndFocus) {
    WindowedProgram app(box_, Loader::standIn);
    ASSERT_GT(app.port(), 0) << app.process().err();
    HWND window = app.window();
    ASSERT_NE(window, nullptr) << app.log();
    ASSERT_TRUE(app.recorded("NavigationStarting " + app.page() + " user=0 cancel=0")) << app.record();

    // Every new size, the web view's too.
    for (auto [w, h] : {std::pair{1000, 700}, std::pair{640, 480}, std::pair{1100, 760}}) {
        ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
        RECT client{};
        ASSERT_TRUE(GetClientRect(window, &client));
        EXPECT_TRUE(
            app.recorded("put_Bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom)))
            << w << "x" << h << "\n"
            << app.record();
    }
    // Minimised, the web view is hidden; restored, shown again.
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_TRUE(eventually([&] { return lastLine(app.record(), "put_IsVisible ") == "put_IsVisible 0"; }))
        << app.record();
    ShowWindow(window, SW_RESTORE);
    EXPECT_TRUE(eventually([&] { return lastLine(app.record(), "put_IsVisible ") == "put_IsVisible 1"; }))
        << app.record();

    // The page's title is the window's; an empty one gives the program's name.
    for (auto [title, shown] :
         {std::pair{std::string("下载队列 · 3 个任务 ") + std::to_string(GetTickCount64()), std::wstring()},
          std::pair{std::string(), std::wstring(L"Vidarium")}}) {
        std::wstring const want = shown.empty() ? wide(title) : shown;
        app.command("title " + title);
        EXPECT_TRUE(eventually([&] { return titleOf(window) == want; }))
            << title << " gave " << narrow(titleOf(window));
    }

    // Activated, the keyboard goes to the page.
    size_t const focused = countLines(app.record(), "MoveFocus ");
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(eventually([&] { return countLines(app.record(), "MoveFocus ") > focused; })) << app.record();
    EXPECT_EQ(lastLine(app.record(), "MoveFocus "), "MoveFocus 0") << "programmatic";
}

// What the page does, what the record must then say, and whether the
// default browser gets the address.
struct PageAct {
    std::string command;
    std::string recorded;
    bool toBrowser;
};

TEST_F(WebViewWindow, WhatThePageAsksForIsRefusedOrSentToTheBrowser) {
    WindowedProgram app(box_, Loader::standIn);
    ASSERT_GT(app.port(), 0) << app.process().err();
    ASSERT_NE(app.window(), nullptr) << app.log();
    std::string const page = app.page();
    ASSERT_TRUE(app.recorded("NavigationStarting " + page + " user=0 cancel=0")) << app.record();

    std::string const clicked = unique("clicked-link"), windowOpen = unique("window-open");
    std::string const scripted = unique("by-script"), popup = unique("popup"), framed = unique("frame");
    // Our own address with one more digit in the port, and with the host
    // moved behind a user name: prefixes of the page, other sites.
    std::string const longerPort = page.substr(0, page.size() - 1) + "1/";
    std::string const userName = page.substr(0, page.size() - 1) + "@example.com/";
    std::vector<PageAct> const acts = {
        {"navigate user " + clicked, "NavigationStarting " + clicked + " user=1 cancel=1", true},
        {"navigate script " + scripted, "NavigationStarting " + scripted + " user=0 cancel=1", false},
        {"navigate script " + longerPort, "NavigationStarting " + longerPort + " user=0 cancel=1", false},
        {"navigate script " + userName, "NavigationStarting " + userName + " user=0 cancel=1", false},
        {"navigate user file:///C:/windows/win.ini", "NavigationStarting file:///C:/windows/win.ini user=1 cancel=1",
         false},
        {"navigate user " + page + "#queue", "NavigationStarting " + page + "#queue user=1 cancel=0", false},
        {"frame-navigate " + framed, "FrameNavigationStarting " + framed + " user=0 cancel=1", false},
        {"frame-navigate " + page + "frame", "FrameNavigationStarting " + page + "frame user=0 cancel=0", false},
        {"new-window user " + windowOpen, "NewWindowRequested " + windowOpen + " user=1 handled=1 new-window=0", true},
        {"new-window script " + popup, "NewWindowRequested " + popup + " user=0 handled=1 new-window=0", false},
        {"new-window user file:///C:/windows/system32/calc.exe",
         "NewWindowRequested file:///C:/windows/system32/calc.exe user=1 handled=1 new-window=0", false},
        {"permission camera", "PermissionRequested camera state=deny", false},
        {"permission microphone", "PermissionRequested microphone state=deny", false},
        {"permission geolocation", "PermissionRequested geolocation state=deny", false},
        {"permission notifications", "PermissionRequested notifications state=deny", false},
        {"permission clipboard-read", "PermissionRequested clipboard-read state=deny", false},
        {"download " + page + "api/file", "DownloadStarting " + page + "api/file cancel=1 handled=1", false},
    };
    for (auto const& act : acts) {
        app.command(act.command);
        EXPECT_TRUE(app.recorded(act.recorded)) << act.command << "\n" << app.record();
    }
    for (auto const& act : acts) {
        if (!act.toBrowser) continue;
        std::string const uri = act.command.substr(act.command.rfind(' ') + 1);
        EXPECT_TRUE(eventually([&] { return hasLine(opened(), uri); })) << act.command;
    }
    // By now the browser has had every address it was to get; none other
    // may follow.
    std::string const opens = opened();
    for (std::string const& never : {scripted, popup, framed, longerPort, userName, page})
        EXPECT_FALSE(hasLine(opens, never)) << never;
    EXPECT_EQ(opens.find("file:"), std::string::npos) << opens;
    // The window still shows the page.
    EXPECT_EQ(app.process().wait(0ms), std::nullopt);
    EXPECT_EQ(app.log().find(fallbackLine), std::string::npos) << app.log();
}

// Without a window, the program opens the page in the browser and says so.
struct Fallback {
    char const* name;
    Loader loader;
    std::string fail;    // VD_WEBVIEW_STANDIN_FAIL
    std::string logged;  // the start of the log line saying why
};

void PrintTo(Fallback const& fallback, std::ostream* out) {
    *out << fallback.name;
}

class WebViewWindowFallback : public WebViewWindow, public ::testing::WithParamInterface<Fallback> {};

TEST_P(WebViewWindowFallback, OpensThePageInTheBrowserAndSaysSo) {
    Fallback const& c = GetParam();
    WindowedProgram app(box_, c.loader, {}, {"VD_WEBVIEW_STANDIN_FAIL=" + c.fail});
    ASSERT_GT(app.port(), 0) << app.process().err();

    EXPECT_TRUE(eventually([&] { return hasLine(opened(), app.page()); })) << opened();
    // The box telling the user, after the window (if one was made) is gone.
    std::vector<HWND> boxes;
    EXPECT_TRUE(eventually([&] {
        boxes = windowsOf(app.pid(), {}, L"Vidarium 正在后台运行");
        return !boxes.empty();
    })) << app.log();
    EXPECT_TRUE(windowsOf(app.pid(), L"VidariumWindow").empty());

    std::string const log = app.log();
    auto why = log.find(c.logged);
    auto fallback = log.find(fallbackLine);
    ASSERT_NE(why, std::string::npos) << log;
    ASSERT_NE(fallback, std::string::npos) << log;
    EXPECT_LT(why, fallback) << log;
    EXPECT_EQ(app.process().wait(0ms), std::nullopt) << "the program serves on";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WebViewWindowFallback,
    ::testing::Values(Fallback{"NoLoader", Loader::none, "", "Error calling Webview2Loader: "},
                      // What Microsoft's loader answers on a machine without the runtime.
                      Fallback{"LoaderFindsNoRuntime", Loader::standIn, "call:80070002", "Result: 80070002\n"},
                      Fallback{"EnvironmentFails", Loader::standIn, "environment:80070005", "Result: 80070005\n"},
                      Fallback{"ControllerFails", Loader::standIn, "controller:8000ffff", "Result: 8000ffff\n"},
                      // The loader that ships in the zip, in a prefix without the runtime.
                      Fallback{"MicrosoftLoaderWithoutRuntime", Loader::microsoft, "", "Result: 80070002\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// What Windows reads from vidarium.exe before it runs a line of it: the
// manifest (the window's scale on each screen, UTF-8 narrow texts, long
// paths, the common controls of message boxes), the version block the file's
// properties show, and the icon of the window and the taskbar.
TEST(ProgramResources, ManifestVersionAndIcon) {
    std::wstring const exe = pathOf(VD_BINARY).wstring();
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << GetLastError();
    std::string manifest;
    if (HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        HGLOBAL data = LoadResource(image, res);
        manifest.assign(static_cast<char const*>(LockResource(data)), SizeofResource(image, res));
    }
    EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon group 1";
    FreeLibrary(image);
    ASSERT_FALSE(manifest.empty());
    for (char const* part : {">permonitorv2,system</dpiAwareness>", ">UTF-8</activeCodePage>", ">true</longPathAware>",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\""})
        EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    std::string const version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, VD_VERSION);
    wchar_t* product = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&product), &len));
    EXPECT_EQ(narrow(product), std::string(VD_VERSION) + ".0");
}

}  // namespace
}  // namespace vd
