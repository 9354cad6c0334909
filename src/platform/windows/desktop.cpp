// Desktop interaction on Windows: message boxes, the console, the display
// scale, the shell (Explorer, the default programs) and notifications. The
// system functions are looked up by name on first use, so that the program
// starts on every Windows version even where one is missing.
#include <atomic>
#include <cstdio>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "common/log.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

using win::systemFn;

// Per-monitor awareness, declared before anything measures the screen. The
// manifest asks for the same; then the first call fails and the second
// changes nothing.
bool declareDpiAware() {
    using ContextFn = BOOL WINAPI(HANDLE);
    using AwareFn = BOOL WINAPI();
    auto* context = systemFn<ContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
    if (context && context(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)))) return true;
    if (auto* aware = systemFn<AwareFn>(L"user32.dll", "SetProcessDPIAware")) aware();
    return true;
}

[[maybe_unused]] bool const dpiDeclared = declareDpiAware();

bool validStd(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Makes the console the standard output and error of the process: one
// open file behind the system's handles, the C library's descriptors 1 and 2
// and its streams.
bool rebindStd() {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return false;
    int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(console);
        return false;
    }
    bool ok = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
    if (fd > 2) _close(fd);
    if (!ok) return false;
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    // A program started without standard streams has C streams bound to no
    // descriptor at all; they are opened anew on the console.
    if (_fileno(stdout) < 0) (void)!_wfreopen(L"CONOUT$", L"w", stdout);
    if (_fileno(stderr) < 0) (void)!_wfreopen(L"CONOUT$", L"w", stderr);
    // The log is UTF-8; the console shows it as such only when told.
    SetConsoleOutputCP(CP_UTF8);
    return true;
}

// Quotes one argument so that the child's command-line parser gives it back
// unchanged.
std::wstring quoteArg(std::wstring const& arg) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// Runs `work` on a thread of its own whose COM apartment is single-threaded,
// as the shell's calls want, and waits for its result.
template <typename T, typename Work>
Result<T> onShellThread(Work work) {
    using InitFn = HRESULT WINAPI(LPVOID, DWORD);
    std::promise<Result<T>> done;
    auto result = done.get_future();
    try {
        std::thread([&done, &work] {
            // The result is ignored: a failed initialisation shows in the call.
            if (auto* init = systemFn<InitFn>(L"ole32.dll", "CoInitializeEx"))
                init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            done.set_value(work());
        }).join();
    } catch (std::system_error const& e) {
        return fail(std::string("无法启动线程: ") + e.what());
    }
    return result.get();
}

// Opens `target` (an address or a file) with the program the user chose for
// it. The error is the system's reason when there is none.
Result<void> shellOpen(std::wstring const& target) {
    return onShellThread<void>([&]() -> Result<void> {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = target.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (ShellExecuteExW(&info)) return {};
        DWORD err = GetLastError();
        auto code = static_cast<int>(reinterpret_cast<std::intptr_t>(info.hInstApp));
        if (code == SE_ERR_NOASSOC || err == ERROR_NO_ASSOCIATION) return fail("没有与这种文件关联的程序");
        return fail(win::errorText(err ? err : ERROR_GEN_FAILURE));
    });
}

bool hasNul(std::string const& s) {
    return s.find('\0') != std::string::npos;
}

// Kinds of file that "opening" would run as a program rather than show.
bool runsAsProgram(std::string const& path) {
    static char const* const kinds[] = {".exe", ".com",         ".bat",       ".cmd",       ".scr", ".pif", ".lnk",
                                        ".url", ".msi",         ".msp",       ".hta",       ".cpl", ".vbs", ".vbe",
                                        ".js",  ".jse",         ".wsf",       ".wsh",       ".ps1", ".jar", ".reg",
                                        ".inf", ".application", ".appref-ms", ".library-ms"};
    // Windows drops dots and spaces at the end of a name: "a.exe. ." is a.exe.
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    // A colon in a name is stream syntax ("a.exe::$DATA" is a.exe); no file
    // the program saves has one.
    if (name.find(':') != std::string::npos) return true;
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char const* k : kinds)
        if (ext == k) return true;
    return false;
}

}  // namespace

void messageBox(std::string const& title, std::string const& text) {
    if (hasNul(title) || hasNul(text)) return;
    using BoxFn = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
    // MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST
    if (auto* box = systemFn<BoxFn>(L"user32.dll", "MessageBoxW");
        box && box(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), 0x50010) != 0)
        return;
    std::string line = title + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool enableConsole() {
    // Streams that already lead somewhere (a console, a pipe, a file chosen
    // by whoever started the program) stay where they are.
    if (validStd(STD_OUTPUT_HANDLE) && validStd(STD_ERROR_HANDLE)) return true;
    using AttachFn = BOOL WINAPI(DWORD);
    using AllocFn = BOOL WINAPI();
    auto* attach = systemFn<AttachFn>(L"kernel32.dll", "AttachConsole");
    if (attach && attach(ATTACH_PARENT_PROCESS) && rebindStd()) return true;
    auto* alloc = systemFn<AllocFn>(L"kernel32.dll", "AllocConsole");
    if (alloc && alloc()) return rebindStd();
    return false;
}

double dpiScale() {
    using GetDCFn = HDC WINAPI(HWND);
    using ReleaseDCFn = int WINAPI(HWND, HDC);
    using CapsFn = int WINAPI(HDC, int);
    auto* getDC = systemFn<GetDCFn>(L"user32.dll", "GetDC");
    auto* releaseDC = systemFn<ReleaseDCFn>(L"user32.dll", "ReleaseDC");
    auto* caps = systemFn<CapsFn>(L"gdi32.dll", "GetDeviceCaps");
    if (!getDC || !releaseDC || !caps) return 1.0;
    HDC dc = getDC(nullptr);
    if (!dc) return 1.0;
    int dpi = caps(dc, LOGPIXELSX);
    releaseDC(nullptr, dc);
    return dpi == 0 ? 1.0 : dpi / 96.0;
}

Result<void> openFolder(std::string const& path) {
    if (hasNul(path)) return fail("路径含有 NUL 字符");
    wchar_t windows[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("exec: \"explorer\": " + win::errorText(GetLastError()));
    std::wstring exe = std::wstring(windows, n) + L"\\explorer.exe";
    std::wstring folder = win::widenPath(path);
    // Explorer reads "C:\a\" with its quote escaped; a folder needs no slash
    // at its end, except a drive's root.
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    std::wstring cmd = quoteArg(exe) + L" " + quoteArg(folder);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return fail("exec: \"explorer\": " + win::errorText(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

Result<std::string> revealInExplorer(std::string const& path) {
    if (hasNul(path)) return fail("路径含有 NUL 字符");
    using ParseFn = HRESULT WINAPI(PCWSTR, IBindCtx*, PIDLIST_ABSOLUTE*, SFGAOF, SFGAOF*);
    using SelectFn = HRESULT WINAPI(PCIDLIST_ABSOLUTE, UINT, PCUITEMID_CHILD_ARRAY, DWORD);
    using FreeFn = void WINAPI(LPVOID);
    // Each reveal has a thread of its own, so that requests never share an
    // apartment and each waits only for its own answer.
    return onShellThread<std::string>([&]() -> Result<std::string> {
        auto hex = [](char const* what, HRESULT hr) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s 失败 (0x%08X)", what, static_cast<unsigned>(hr));
            return fail(buf);
        };
        auto* parse = systemFn<ParseFn>(L"shell32.dll", "SHParseDisplayName");
        auto* select = systemFn<SelectFn>(L"shell32.dll", "SHOpenFolderAndSelectItems");
        auto* release = systemFn<FreeFn>(L"ole32.dll", "CoTaskMemFree");
        if (!parse || !select || !release) return hex("SHParseDisplayName", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
        PIDLIST_ABSOLUTE item = nullptr;
        HRESULT hr = parse(win::widenPath(path).c_str(), nullptr, &item, 0, nullptr);
        if (FAILED(hr) || !item) return hex("SHParseDisplayName", hr);
        hr = select(item, 0, nullptr, 0);
        release(item);
        if (FAILED(hr)) return hex("SHOpenFolderAndSelectItems", hr);
        return std::string("shell");
    });
}

Result<std::optional<std::string>> chooseFolder(std::string const& title, std::string const& start) {
    if (hasNul(title) || hasNul(start)) return fail("路径含有 NUL 字符");
    // One chooser at a time, as on the other systems: a second request while
    // the user still looks at the first would stack dialogs.
    static std::atomic<bool> open{false};
    if (open.exchange(true)) return fail("已经打开了一个文件夹选择框");
    struct Reset {
        ~Reset() { open = false; }
    } reset;
    return onShellThread<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
        auto hex = [](char const* what, HRESULT hr) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s 失败 (0x%08X)", what, static_cast<unsigned>(hr));
            return fail(buf);
        };
        IFileOpenDialog* dialog = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                      reinterpret_cast<void**>(&dialog));
        if (FAILED(hr) || !dialog) return hex("CoCreateInstance(FileOpenDialog)", hr);
        struct Release {
            IUnknown* p;
            ~Release() {
                if (p) p->Release();
            }
        } releaseDialog{dialog};
        FILEOPENDIALOGOPTIONS options = 0;
        dialog->GetOptions(&options);
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
        dialog->SetTitle(win::widen(title).c_str());
        if (!start.empty()) {
            IShellItem* folder = nullptr;
            if (SUCCEEDED(SHCreateItemFromParsingName(win::widenPath(start).c_str(), nullptr, IID_IShellItem,
                                                      reinterpret_cast<void**>(&folder))) &&
                folder) {
                dialog->SetFolder(folder);
                folder->Release();
            }
        }
        // Over the program's own window when that is in front.
        HWND owner = GetForegroundWindow();
        DWORD ownerProcess = 0;
        if (owner) GetWindowThreadProcessId(owner, &ownerProcess);
        if (ownerProcess != GetCurrentProcessId()) owner = nullptr;
        hr = dialog->Show(owner);
        if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>{};
        if (FAILED(hr)) return hex("IFileOpenDialog::Show", hr);
        IShellItem* chosen = nullptr;
        hr = dialog->GetResult(&chosen);
        if (FAILED(hr) || !chosen) return hex("IFileOpenDialog::GetResult", hr);
        Release releaseChosen{chosen};
        PWSTR name = nullptr;
        hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &name);
        if (FAILED(hr) || !name) return hex("IShellItem::GetDisplayName", hr);
        std::string path = win::narrowPath(name);
        CoTaskMemFree(name);
        return std::optional<std::string>{std::move(path)};
    });
}

void openBrowser(std::string const& url) {
    // Only web addresses: the shell would run a program named here.
    if (hasNul(url) || !(url.starts_with("http://") || url.starts_with("https://"))) return;
    (void)shellOpen(win::widen(url));
}

Result<void> openFile(std::string const& path) {
    if (hasNul(path)) return fail("路径含有 NUL 字符");
    if (runsAsProgram(path)) return fail("这种文件会作为程序运行，不代为打开");
    return shellOpen(win::widenPath(path));
}

Result<void> notify(std::string const& title, std::string const& text) {
    if (hasNul(title) || hasNul(text)) return fail("通知文字含有 NUL 字符");
    // A balloon of a notification-area icon, shown by the shell (a toast on
    // current Windows). The icon lives on a thread of its own for as long as
    // the balloon may show; only its addition is waited for.
    std::promise<Result<void>> added;
    auto outcome = added.get_future();
    std::wstring wtitle = win::widen(title), wtext = win::widen(text);
    try {
        std::thread([&added, wtitle, wtext] {
            HINSTANCE self = GetModuleHandleW(nullptr);
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = self;
            wc.lpszClassName = L"VidariumNotify";
            RegisterClassW(&wc);  // fails harmlessly when registered before
            HWND wnd =
                CreateWindowExW(0, wc.lpszClassName, L"Vidarium", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
            if (!wnd) {
                added.set_value(fail("无法显示通知: " + win::errorText(GetLastError())));
                return;
            }
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = wnd;
            nid.uID = 1;
            nid.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
            nid.hIcon = LoadIconW(self, MAKEINTRESOURCEW(1));
            if (!nid.hIcon) nid.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
            wcsncpy_s(nid.szTip, std::size(nid.szTip), L"Vidarium", _TRUNCATE);
            wcsncpy_s(nid.szInfoTitle, std::size(nid.szInfoTitle), wtitle.c_str(), _TRUNCATE);
            wcsncpy_s(nid.szInfo, std::size(nid.szInfo), wtext.c_str(), _TRUNCATE);
            nid.dwInfoFlags = NIIF_INFO;
            if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
                DestroyWindow(wnd);
                added.set_value(fail("无法显示通知: 通知区域不可用"));
                return;
            }
            added.set_value({});
            // The balloon stays about as long as the desktop's own (8 s).
            ULONGLONG until = GetTickCount64() + 8000;
            for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            }
            Shell_NotifyIconW(NIM_DELETE, &nid);
            DestroyWindow(wnd);
        }).detach();
    } catch (std::system_error const& e) {
        return fail(std::string("无法显示通知: ") + e.what());
    }
    return outcome.get();
}

}  // namespace vd::platform
