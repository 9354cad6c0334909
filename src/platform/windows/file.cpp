// Files and folders on Windows. Files are opened without following links
// (FILE_FLAG_OPEN_REPARSE_POINT, then a look at what was opened), created
// only when the name is free (CREATE_NEW), and shared for reading, writing
// and deleting so that they behave as the program expects from POSIX files.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

using win::osError;
using win::widenPath;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

HANDLE handleOf(UniqueHandle const& h) {
    return handleOf(h.get());
}

std::intptr_t valueOf(HANDLE h) {
    return reinterpret_cast<std::intptr_t>(h);
}

// Symbolic links and junctions stand for another name; other reparse points
// (cloud placeholders, deduplicated files) are the files themselves.
bool isLinkTag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

std::int64_t unixSeconds(FILETIME t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    constexpr std::uint64_t epochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
    if (v.QuadPart < epochDiff) return 0;
    return static_cast<std::int64_t>((v.QuadPart - epochDiff) / 10000000ULL);
}

FileInfo infoOf(DWORD attributes, DWORD tag, DWORD sizeHigh, DWORD sizeLow, FILETIME modified) {
    FileInfo f;
    f.isLink = isLinkTag(attributes, tag);
    f.isDir = !f.isLink && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    f.isRegular = !f.isLink && !f.isDir && !(attributes & FILE_ATTRIBUTE_DEVICE);
    f.size = f.isRegular ? (static_cast<std::uint64_t>(sizeHigh) << 32 | sizeLow) : 0;
    f.modTime = unixSeconds(modified);
    return f;
}

// What an open handle is: its attributes and reparse tag.
bool attributesOf(HANDLE h, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
    attributes = info.FileAttributes;
    tag = info.ReparseTag;
    return true;
}

// Opens `path` itself, never what a link in its last element points to;
// a link is refused the way O_NOFOLLOW refuses one.
Result<UniqueHandle> openNoFollow(std::string const& path, DWORD access, DWORD disposition, DWORD flags, bool wantDir) {
    if (path.find('\0') != std::string::npos) return osError("open", path, ERROR_INVALID_NAME);
    HANDLE h = CreateFileW(widenPath(path).c_str(), access, shareAll, nullptr, disposition,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT | (wantDir ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
    UniqueHandle owned(valueOf(h));
    DWORD attributes = 0, tag = 0;
    if (!attributesOf(h, attributes, tag)) return osError("stat", path, GetLastError());
    if (isLinkTag(attributes, tag)) return osError("open", path, ERROR_CANT_ACCESS_FILE);
    bool isDir = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (isDir != wantDir) return osError("open", path, wantDir ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return owned;
}

// The file pointer of a synchronous handle moves with every positioned read
// or write; the positioned calls put it back, as pread and pwrite leave it.
class KeepPosition {
public:
    explicit KeepPosition(HANDLE h) : h_(h) {
        LARGE_INTEGER zero{};
        ok_ = SetFilePointerEx(h_, zero, &pos_, FILE_CURRENT);
    }
    ~KeepPosition() {
        if (ok_) SetFilePointerEx(h_, pos_, nullptr, FILE_BEGIN);
    }
    KeepPosition(KeepPosition const&) = delete;
    KeepPosition& operator=(KeepPosition const&) = delete;

private:
    HANDLE h_;
    LARGE_INTEGER pos_{};
    BOOL ok_ = FALSE;
};

constexpr DWORD chunkMax = 1u << 30;

// The final name of an open folder, for opening names inside it.
std::wstring finalPath(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
}

bool sameUser(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    bool same = false;
    wchar_t* text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
        same = win::userSid() == text;
        LocalFree(text);
    }
    LocalFree(sd);
    return same;
}

}  // namespace

void UniqueHandle::reset() noexcept {
    if (isOpen()) CloseHandle(handleOf(release()));
}

Result<File> File::openRead(std::string const& path) {
    auto h = openNoFollow(path, GENERIC_READ, OPEN_EXISTING, 0, false);
    if (!h) return tl::unexpected(h.error());
    return File(h->release());
}

Result<File> File::createNew(std::string const& path, unsigned) {
    // CREATE_NEW fails on any existing name, a dangling link included.
    auto h = openNoFollow(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, false);
    if (!h) return tl::unexpected(h.error());
    return File(h->release());
}

Result<File> File::openAppend(std::string const& path, unsigned) {
    // Append-only access: every write lands at the end, like O_APPEND.
    auto h = openNoFollow(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, false);
    if (!h) return tl::unexpected(h.error());
    return File(h->release());
}

Result<File> File::openOwned(std::string const& path) {
    auto h = openNoFollow(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, OPEN_EXISTING, 0, false);
    if (!h) return tl::unexpected(h.error());
    if (!sameUser(handleOf(*h))) return osError("open", path, ERROR_ACCESS_DENIED);
    return File(h->release());
}

bool File::isOpen() const {
    return handle_.isOpen();
}

Result<std::size_t> File::readAt(std::uint64_t offset, std::span<std::byte> out) const {
    if (out.empty()) return 0;
    KeepPosition keep(handleOf(handle_));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(out.size(), chunkMax));
    if (!ReadFile(handleOf(handle_), out.data(), want, &n, &at)) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        return osError("read", err);
    }
    return static_cast<std::size_t>(n);
}

Result<void> File::writeAt(std::uint64_t offset, std::span<std::byte const> data) {
    KeepPosition keep(handleOf(handle_));
    while (!data.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), chunkMax));
        if (!WriteFile(handleOf(handle_), data.data(), want, &n, &at)) return osError("write", GetLastError());
        if (n == 0) return osError("write", ERROR_WRITE_FAULT);
        data = data.subspan(n);
        offset += n;
    }
    return {};
}

Result<void> File::append(std::span<std::byte const> data) {
    while (!data.empty()) {
        DWORD n = 0;
        auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), chunkMax));
        if (!WriteFile(handleOf(handle_), data.data(), want, &n, nullptr)) return osError("write", GetLastError());
        if (n == 0) return osError("write", ERROR_WRITE_FAULT);
        data = data.subspan(n);
    }
    return {};
}

Result<std::optional<std::uint64_t>> File::appendFrom(File const&, std::uint64_t, std::uint64_t) {
    // No in-kernel copy between two open files here: the caller copies.
    return std::optional<std::uint64_t>();
}

Result<void> File::truncate(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        return osError("truncate", ERROR_INVALID_PARAMETER);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handleOf(handle_), at, nullptr, FILE_BEGIN)) return osError("seek", GetLastError());
    if (!SetEndOfFile(handleOf(handle_))) return osError("truncate", GetLastError());
    return {};
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(handleOf(handle_), &s)) return osError("stat", GetLastError());
    return static_cast<std::uint64_t>(s.QuadPart);
}

Result<void> File::sync() {
    if (!FlushFileBuffers(handleOf(handle_))) return osError("sync", GetLastError());
    return {};
}

Result<void> File::close() {
    if (!handle_.isOpen()) return {};
    if (!CloseHandle(handleOf(handle_.release()))) return osError("close", GetLastError());
    return {};
}

Result<void> renameNoReplace(std::string const& from, std::string const& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target is never replaced,
    // and without MOVEFILE_COPY_ALLOWED nothing is copied across volumes.
    if (MoveFileExW(widenPath(from).c_str(), widenPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    return osError("rename", to, GetLastError());
}

Result<void> syncFile(std::string const& path) {
    // Flushing needs a handle that may write; everyone else keeps every access.
    HANDLE h =
        CreateFileW(widenPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
    UniqueHandle owned(valueOf(h));
    if (!FlushFileBuffers(h)) return osError("sync", path, GetLastError());
    return {};
}

Result<void> renameReplacing(std::string const& from, std::string const& to) {
    if (MoveFileExW(widenPath(from).c_str(), widenPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return osError("rename", to, GetLastError());
}

bool removeEmptyDir(std::string const& path) {
    std::wstring const w = widenPath(path);
    // A junction or folder link is no folder of ours to remove.
    DWORD const a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    return RemoveDirectoryW(w.c_str()) != 0;
}

Result<void> removeFile(std::string const& path) {
    std::wstring w = widenPath(path);
    if (DeleteFileW(w.c_str())) return {};
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    // A link to a folder is removed as a folder, without touching its target.
    if (DWORD a = GetFileAttributesW(w.c_str());
        a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        if (RemoveDirectoryW(w.c_str())) return {};
        err = GetLastError();
    }
    return osError("remove", path, err);
}

Result<bool> removeUnlessInUse(std::string const& path) {
    if (path.find('\0') != std::string::npos) return osError("open", path, ERROR_INVALID_NAME);
    // No sharing at all: while any process holds the file open (a writer
    // from File::createNew among them), this open fails, and while this
    // handle is open nobody else can start using the file.
    HANDLE h = CreateFileW(widenPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        return osError("open", path, err);
    }
    UniqueHandle held(valueOf(h));
    DWORD attributes = 0, tag = 0;
    if (!attributesOf(h, attributes, tag)) return osError("stat", path, GetLastError());
    // A link or a folder in its place is not what we wrote: it stays.
    if (isLinkTag(attributes, tag) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Deleting through the handle removes the very file that was checked.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone))
        return osError("remove", path, GetLastError());
    return true;
}

namespace {

void removeTreeW(std::wstring const& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring_view n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            std::wstring child = dir + L"\\" + fd.cFileName;
            bool isDir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // The link goes, never what it points to.
                if (isDir ? !RemoveDirectoryW(child.c_str()) : !DeleteFileW(child.c_str())) continue;
            } else if (isDir) {
                removeTreeW(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

void removeTree(std::string const& path) {
    std::wstring w = widenPath(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(w.c_str());
        return;
    }
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveDirectoryW(w.c_str());
        return;
    }
    while (!w.empty() && (w.back() == L'\\')) w.pop_back();
    removeTreeW(w);
}

std::optional<FileInfo> statPath(std::string const& path, bool follow) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::wstring w = widenPath(path);
    if (follow) {
        HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION bi{};
        BOOL ok = GetFileInformationByHandle(h, &bi);
        CloseHandle(h);
        if (!ok) return std::nullopt;
        return infoOf(bi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0, bi.nFileSizeHigh, bi.nFileSizeLow,
                      bi.ftLastWriteTime);
    }
    // The find data describes the name itself and carries the reparse tag.
    if (w.find_first_of(L"*?", w.starts_with(L"\\\\?\\") ? 4 : 0) != std::wstring::npos) return std::nullopt;
    while (w.size() > 3 && w.back() == L'\\') w.pop_back();
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // A drive root has no entry of its own.
        WIN32_FILE_ATTRIBUTE_DATA ad;
        if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &ad)) return std::nullopt;
        return infoOf(ad.dwFileAttributes, 0, ad.nFileSizeHigh, ad.nFileSizeLow, ad.ftLastWriteTime);
    }
    FindClose(find);
    return infoOf(fd.dwFileAttributes, fd.dwReserved0, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime);
}

bool nameFree(std::string const& path) {
    if (GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

namespace {

// The entries of the folder whose full name is `dir`, without "." and "..".
template <typename Visit>
void eachEntry(std::wstring const& dir, Visit visit) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring_view n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        visit(fd);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}

FileInfo infoOf(WIN32_FIND_DATAW const& fd) {
    return infoOf(fd.dwFileAttributes, fd.dwReserved0, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime);
}

// Opens a folder for walking: shared for reading and writing but not for
// deleting, so that nobody renames or replaces it while it is walked.
Result<UniqueHandle> openFolderHandle(std::string const& path) {
    if (path.find('\0') != std::string::npos) return osError("open", path, ERROR_INVALID_NAME);
    HANDLE h = CreateFileW(widenPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
    UniqueHandle owned(valueOf(h));
    DWORD attributes = 0, tag = 0;
    if (!attributesOf(h, attributes, tag)) return osError("stat", path, GetLastError());
    if (isLinkTag(attributes, tag)) return osError("open", path, ERROR_CANT_ACCESS_FILE);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return osError("open", path, ERROR_DIRECTORY);
    return owned;
}

}  // namespace

Result<std::vector<DirEntry>> listDir(std::string const& path) {
    auto dir = openFolderHandle(path);
    if (!dir) return tl::unexpected(dir.error());
    std::wstring at = finalPath(handleOf(*dir));
    if (at.empty()) return osError("open", path, GetLastError());
    std::vector<DirEntry> out;
    eachEntry(at, [&](WIN32_FIND_DATAW const& fd) { out.push_back({win::narrow(fd.cFileName), infoOf(fd)}); });
    return out;
}

Result<Dir> Dir::open(std::string const& path) {
    auto h = openFolderHandle(path);
    if (!h) return tl::unexpected(h.error());
    return Dir(h->release());
}

Result<Dir> Dir::openChild(std::string const& name) const {
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        return osError("open", name, ERROR_INVALID_NAME);
    std::wstring at = finalPath(handleOf(handle_));
    if (at.empty()) return osError("open", name, GetLastError());
    // The parent stays open without delete sharing, so its name still leads
    // to it; the child itself is checked not to be a link.
    auto h = openFolderHandle(win::narrow(at) + "\\" + name);
    if (!h) return osError("open", name, ERROR_CANT_ACCESS_FILE);
    return Dir(h->release());
}

std::vector<Dir::Entry> Dir::entries() const {
    std::vector<Entry> out;
    std::wstring at = finalPath(handleOf(handle_));
    if (at.empty()) return out;
    eachEntry(at, [&](WIN32_FIND_DATAW const& fd) {
        FileInfo i = infoOf(fd);
        Kind k = i.isDir ? Kind::Folder : i.isRegular ? Kind::Regular : Kind::Other;
        out.push_back({win::narrow(fd.cFileName), k});
    });
    return out;
}

std::optional<FileInfo> Dir::statChild(std::string const& name, bool follow) const {
    if (name.find_first_of("/\\") != std::string::npos) return std::nullopt;
    std::wstring at = finalPath(handleOf(handle_));
    if (at.empty()) return std::nullopt;
    return statPath(win::narrow(at) + "\\" + name, follow);
}

Result<void> makePrivateDir(std::string const& path) {
    std::wstring sid = win::userSid();
    if (sid.empty()) return osError("mkdir", path, GetLastError());
    // Full control for this user alone, inherited by everything inside;
    // nothing inherited from the parent.
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return osError("mkdir", path, GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    bool made = CreateDirectoryW(widenPath(path).c_str(), &sa);
    DWORD err = made ? ERROR_SUCCESS : GetLastError();
    if (!made && err != ERROR_ALREADY_EXISTS) {
        LocalFree(sd);
        return osError("mkdir", path, err);
    }
    HANDLE h = CreateFileW(widenPath(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = GetLastError();
        LocalFree(sd);
        return osError("stat", path, err);
    }
    DWORD attributes = 0, tag = 0;
    bool ok = attributesOf(h, attributes, tag) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
              !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && sameUser(h);
    err = ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    // A folder that was there already is closed to others, as chmod 0700 does.
    if (ok && !made) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
            err = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
        else
            err = GetLastError();
    }
    CloseHandle(h);
    LocalFree(sd);
    if (err != ERROR_SUCCESS) return osError("mkdir", path, err);
    return {};
}

std::int64_t processId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

Result<LockFile> LockFile::acquire(std::string const& path) {
    auto h = openNoFollow(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, false);
    if (!h) return tl::unexpected(h.error());
    // Byte-range locks belong to the handle: a second handle, in this or
    // another process, fails at once.
    OVERLAPPED at{};
    if (!LockFileEx(handleOf(*h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return osError("lock", path, GetLastError());
    // The name may have been removed (by a holder that was done with it)
    // between our open and our lock: a lock on a file no longer under that
    // name guards nothing.
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    HANDLE again = CreateFileW(widenPath(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool same = again != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handleOf(*h), &held) &&
                GetFileInformationByHandle(again, &named) && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    if (!same) return osError("lock", path, ERROR_LOCK_VIOLATION);
    return LockFile(h->release());
}

}  // namespace vd::platform
