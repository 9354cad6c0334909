/*
 * Converts text between UTF-8 and the UTF-16 of Win32 calls, turns Win32 error codes into readable
 * text for the program's Error values, finds functions in System32 libraries, and reads the
 * current user's SID as a string. The conversions and userSid answer an empty string on empty or
 * failing input rather than reporting an error. systemFunction keeps its lookups in one map behind
 * a mutex, so any thread may call it.
 */
#include "platform/windows/win.h"

#include <map>
#include <mutex>
#include <utility>

#include <sddl.h>

namespace vd::platform::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call, with no buffer, only measures the result in UTF-16 units. With flags 0,
    // invalid UTF-8 does not fail the call; it is replaced.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::wstring widenPath(std::string_view utf8) {
    std::wstring out = widen(utf8);
    // Only the separators change, e.g. "C:/a/b" becomes L"C:\a\b".
    for (auto& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrowPath(std::wstring_view utf16) {
    // Paths made by GetFinalPathNameByHandle carry the long-path prefix,
    // which the program never writes itself.
    if (utf16.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(utf16.substr(8));
    if (utf16.starts_with(L"\\\\?\\")) return narrow(utf16.substr(4));
    return narrow(utf16);
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    // System texts end in a period and a line break; both are trimmed, so the text reads well
    // inside a longer message.
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) {
        char hex[32];
        // Used when the system has no text for the code, e.g. 0x1234 gives "错误 0x00001234".
        std::snprintf(hex, sizeof hex, "错误 0x%08lX", static_cast<unsigned long>(code));
        return hex;
    }
    return narrow(text);
}

// The message reads "op path", with the system's text for the code as its cause.
tl::unexpected<Error> osError(std::string const& op, std::string const& path, DWORD code) {
    return fail(op + " " + path, Error(errorText(code)));
}

tl::unexpected<Error> osError(std::string const& op, DWORD code) {
    return fail(op, Error(errorText(code)));
}

FARPROC systemFunction(wchar_t const* library, char const* name) {
    static std::mutex mu;
    static std::map<std::pair<std::wstring, std::string>, FARPROC> found;
    std::lock_guard lock(mu);
    auto key = std::pair{std::wstring(library), std::string(name)};
    // Misses are cached too, so a function the library lacks is not searched for again. The module
    // is never freed, which keeps the cached pointers valid.
    if (auto it = found.find(key); it != found.end()) return it->second;
    FARPROC fn = nullptr;
    // Never a library of the same name beside the executable or in the
    // working folder.
    if (HMODULE h = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) fn = GetProcAddress(h, name);
    found.emplace(std::move(key), fn);
    return fn;
}

std::wstring userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call only asks for the size; if it reports none, the result stays empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    std::wstring out;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace vd::platform::win
