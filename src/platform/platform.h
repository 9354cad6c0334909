// Every operating-system service the program uses beyond portable C++ goes
// through this header. Each operation has one implementation per system
// (src/platform/linux, src/platform/windows), chosen by CMake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vd::platform {

using Bytes = std::vector<std::uint8_t>;

// Desktop interaction.

// A modal error box. Returns when dismissed. Shows nothing when either text
// contains a NUL; without a display the box is written to stderr instead.
void messageBox(std::string const& title, std::string const& text);

// Makes stdout/stderr reach a console the user can see (the terminal the
// program was started from, or its controlling terminal).
[[nodiscard]] bool enableConsole();

// The display's scale factor; 1.0 when it cannot be read.
[[nodiscard]] double dpiScale();

// Shows `url` in the program's own window and returns when the user closed
// it (true), or false when no window could be made.
[[nodiscard]] bool runWindow(std::string const& url, bool devTools);

// Opens a folder in the file manager; the error is only that of starting it.
[[nodiscard]] Result<void> openFolder(std::string const& path);

// Shows the file selected in its folder; returns how ("shell").
[[nodiscard]] Result<std::string> revealInExplorer(std::string const& path);

// Opens an address in the default browser, or a file with its associated
// program. openBrowser ignores every error; openFile returns the start error.
void openBrowser(std::string const& url);
[[nodiscard]] Result<void> openFile(std::string const& path);

// Protects a secret for the current user. Errors read
// "DPAPI 加密失败: …" / "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）: …".
[[nodiscard]] Result<Bytes> dpapiEncrypt(std::span<std::uint8_t const> data);
[[nodiscard]] Result<Bytes> dpapiDecrypt(std::span<std::uint8_t const> blob);

// Places and files.

// The per-user configuration base folder (without the program's own level);
// empty when unknown.
[[nodiscard]] std::string userConfigDir();
// The user's downloads folder; empty when unknown.
[[nodiscard]] std::string userDownloadsDir();
// Full path of the running executable; empty when unknown.
[[nodiscard]] std::string executablePath();

// Creates `path` with every missing level (mode 0755 where modes exist).
[[nodiscard]] Result<void> makeDirs(std::string const& path);

// Replaces `path` with `data` so that readers see the old or the new content,
// never a cut one: written to a temporary file beside it, flushed, renamed.
[[nodiscard]] Result<void> writeFileReplacing(std::string const& path, std::span<std::uint8_t const> data,
                                              unsigned mode);
[[nodiscard]] Result<std::string> readFile(std::string const& path);

// strerror-style text for an errno value.
[[nodiscard]] std::string errnoText(int err);

}  // namespace vd::platform
