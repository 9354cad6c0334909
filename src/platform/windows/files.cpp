// Places of the user (known folders), whole-file reads and replacing writes.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

using win::osError;
using win::widenPath;

// Returns the folder's path converted with win::narrowPath, or an empty string when the shell call
// fails or yields no path; CoTaskMemFree runs on both paths and accepts a null pointer.
std::string knownFolder(KNOWNFOLDERID const& id) {
    wchar_t* path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = win::narrowPath(path);
    CoTaskMemFree(path);
    return out;
}

// Where the first level below the root of `path` begins: past "C:\", past
// "\\server\share\", or 0 for a relative path.
size_t rootLength(std::wstring const& p) {
    // UNC form: for "\\server\share\dir" the separator after "server" is at 8 and the one after
    // "share" at 14, so the result is 15, where "dir" begins; without a separator after the share,
    // the whole path counts as root.
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        size_t server = p.find(L'\\', 2);
        if (server == std::wstring::npos) return p.size();
        size_t share = p.find(L'\\', server + 1);
        return share == std::wstring::npos ? p.size() : share + 1;
    }
    // "C:\a" gives 3, while a drive-relative "C:a" gives 2.
    if (p.size() >= 2 && p[1] == L':') return p.size() >= 3 && p[2] == L'\\' ? 3 : 2;
    // A path rooted on the current drive, such as "\a", gives 1.
    if (!p.empty() && p[0] == L'\\') return 1;
    return 0;
}

}  // namespace

std::string errnoText(int err) {
    char buf[256] = {};
    // strerror_s returns nonzero when it cannot fill the buffer; the caller then still gets a text
    // naming the number.
    if (strerror_s(buf, sizeof buf, err) != 0) return "errno " + std::to_string(err);
    return buf;
}

std::string userConfigDir() {
    return knownFolder(FOLDERID_RoamingAppData);
}

std::string userDownloadsDir() {
    return knownFolder(FOLDERID_Downloads);
}

std::string userCacheDir() {
    // The user's own temporary folder: on the disk and closed to others.
    wchar_t buf[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminator, or the size it needs when the buffer
    // is too small, so any n above MAX_PATH means no usable path.
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return {};
    // Trailing backslashes are then dropped, but never below three characters, so a bare "C:\"
    // stays a root.
    std::wstring w(buf, n);
    while (w.size() > 3 && w.back() == L'\\') w.pop_back();
    return win::narrowPath(w);
}

std::vector<std::string> commandLine(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    // The process's wide command line is parsed again so arguments survive in full; entry 0, the
    // program itself, is skipped, and the array from CommandLineToArgvW is released with
    // LocalFree.
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!args) return out;
    for (int i = 1; i < n; ++i) out.push_back(win::narrow(args[i]));
    LocalFree(args);
    return out;
}

std::optional<std::string> environmentValue(std::string const& name) {
    std::wstring const wide = win::widen(name);
    // Clearing the error first lets a zero return tell a missing variable (nullopt) from one that
    // exists but is empty (empty string).
    SetLastError(ERROR_SUCCESS);
    // With no buffer the call returns the size needed, terminator included.
    DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // If the value grew between the two calls, n reaches the buffer size and an empty string is
    // returned.
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return win::narrow(buf);
}

std::string executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // When the path is cut off, the returned length equals the buffer size, so the buffer
        // doubles (260, then 520, then 1040 characters) and the call is repeated.
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return win::narrowPath(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

Result<void> makeDirs(std::string const& path) {
    if (path.empty()) return osError("mkdir", path, ERROR_PATH_NOT_FOUND);
    std::wstring w = widenPath(path);
    // end runs up to the full length so the last component is created too: for "C:\a\b" the root
    // length is 3, then "C:\a" is created at the separator at 4 and "C:\a\b" at 6.
    for (size_t end = rootLength(w); end <= w.size(); ++end) {
        if (end < w.size() && w[end] != L'\\') continue;
        std::wstring cur = w.substr(0, end);
        // Prefixes that lie inside the root or end in a separator (a doubled "\\") are skipped.
        if (cur.empty() || cur.size() <= rootLength(w) || cur.back() == L'\\') continue;
        if (CreateDirectoryW(cur.c_str(), nullptr)) continue;
        DWORD err = GetLastError();
        // Either error can mean the directory is already there; an existing directory counts as
        // success, and a file in its place is reported as ERROR_DIRECTORY.
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
            DWORD a = GetFileAttributesW(cur.c_str());
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
            if (a != INVALID_FILE_ATTRIBUTES) err = ERROR_DIRECTORY;
        }
        return osError("mkdir", win::narrow(cur), err);
    }
    return {};
}

// Writes to a new file beside the target and renames it over the target, so readers see either the
// old content or the new, never a partial write.
Result<void> writeFileReplacing(std::string const& path, std::span<std::uint8_t const> data, unsigned, bool sync) {
    std::string dir = ".";
    std::string name = path;
    if (auto slash = path.find_last_of("/\\"); slash != std::string::npos) {
        dir = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        // For "C:\d\f.json" from process 1234 the name looks like "C:\d\.f.json.tmp-1234-0-56789";
        // a path without a separator writes into ".".
        tmp = dir + "\\." + name + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) +
              "-" + std::to_string(GetTickCount64() % 100000);
        h = CreateFileW(widenPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // CREATE_NEW fails with ERROR_FILE_EXISTS on a name clash, which gets another name (up to
        // 100 tries); any other error ends the call.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return osError("open", tmp, GetLastError());
    }
    if (h == INVALID_HANDLE_VALUE) return osError("open", tmp, ERROR_FILE_EXISTS);
    // Closes and deletes the temporary file, and reports the error against the target path.
    auto cleanup = [&](DWORD err, char const* op) {
        CloseHandle(h);
        DeleteFileW(widenPath(tmp).c_str());
        return osError(op, path, err);
    };
    for (size_t off = 0; off < data.size();) {
        DWORD n = 0;
        // Each WriteFile takes at most 1 GiB because its length is a DWORD; the offset moves by
        // the bytes actually written.
        auto want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
        if (!WriteFile(h, data.data() + off, want, &n, nullptr)) return cleanup(GetLastError(), "write");
        off += n;
    }
    // With sync the data is flushed before the rename, and MOVEFILE_WRITE_THROUGH makes the move
    // return only once it is on disk.
    if (sync && !FlushFileBuffers(h)) return cleanup(GetLastError(), "sync");
    if (!CloseHandle(h)) {
        DWORD err = GetLastError();
        DeleteFileW(widenPath(tmp).c_str());
        return osError("close", path, err);
    }
    if (!MoveFileExW(widenPath(tmp).c_str(), widenPath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0))) {
        DWORD err = GetLastError();
        DeleteFileW(widenPath(tmp).c_str());
        return osError("rename", path, err);
    }
    return {};
}

Result<std::string> readFile(std::string const& path) {
    // Sharing read, write and delete keeps this read from blocking other writers or a replacing
    // rename.
    HANDLE h =
        CreateFileW(widenPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            return osError("read", path, err);
        }
        // ReadFile reports zero bytes at the end of the file.
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

}  // namespace vd::platform
