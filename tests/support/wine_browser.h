// The default browser of the Windows tests under wine. Wine hands web
// addresses to the first program named under HKCU\Software\Wine\WineBrowser;
// the tests name a script (VD_BROWSER_HOOK, written by tests/CMakeLists.txt)
// that appends each address it is given, one a line, to VD_BROWSER_HOOK.log.
// The key belongs to the whole wine prefix, and every test names the same
// script, so tests running side by side tell their calls apart by address.
#pragma once

#include <string>

#include <windows.h>

#include "support/sandbox.h"

namespace vd::test {

[[nodiscard]] inline bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Makes the script the prefix's browser; false when the key cannot be set.
[[nodiscard]] inline bool useBrowserHook() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    std::wstring hook = pathOf(VD_BROWSER_HOOK).wstring();
    for (auto& c : hook)
        if (c == L'\\') c = L'/';
    LONG set = RegSetValueExW(key, L"Browsers", 0, REG_SZ, reinterpret_cast<BYTE const*>(hook.c_str()),
                              static_cast<DWORD>((hook.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return set == ERROR_SUCCESS;
}

// Every address the browser was given so far, each followed by "\n".
[[nodiscard]] inline std::string browserLog() {
    return readAll(std::string(VD_BROWSER_HOOK) + ".log");
}

}  // namespace vd::test
