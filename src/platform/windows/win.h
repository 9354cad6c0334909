// Shared by the Windows sources of the platform layer: text conversion at
// the Win32 boundary, system error texts and functions looked up by name.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include "common/error.h"

namespace vd::platform::win {

// UTF-8 inside the program, UTF-16 for Win32. Forward slashes, which the
// program's own path joins use, become backslashes in paths.
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::wstring widenPath(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);
// Paths handed back to the program keep the system's backslashes.
[[nodiscard]] std::string narrowPath(std::wstring_view utf16);

// The system's text for an error code (GetLastError, HRESULT), without the
// trailing line break.
[[nodiscard]] std::string errorText(DWORD code);
// "op path: reason" with the reason as the cause, like the POSIX side.
[[nodiscard]] tl::unexpected<Error> osError(std::string const& op, std::string const& path, DWORD code);
[[nodiscard]] tl::unexpected<Error> osError(std::string const& op, DWORD code);

// A function of a system library, looked up by name on first use; null when
// this version of Windows does not have it. Only System32 is searched.
[[nodiscard]] FARPROC systemFunction(wchar_t const* library, char const* name);

template <typename Fn>
[[nodiscard]] Fn* systemFn(wchar_t const* library, char const* name) {
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(systemFunction(library, name)));
}

// The SID of the user running the program as text ("S-1-5-21-…"); empty
// when the token cannot be read.
[[nodiscard]] std::wstring userSid();

}  // namespace vd::platform::win
