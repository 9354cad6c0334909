/*
 * Finds the user's config and downloads folders from the XDG variables, user-dirs.dirs, HOME and
 * the passwd entry, and offers whole-file helpers: making each folder along a path, replacing a
 * file through a temporary in the same folder, and reading a file whole. Errors come back worded
 * "op path: reason", with the reason taken from errnoText. userDownloadsDir reads user-dirs.dirs
 * from the folder userConfigDir returns.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vd::platform {
namespace fs = std::filesystem;

namespace {

// HOME when it is set and not empty, then the passwd entry's home; otherwise empty.
std::string homeDir() {
    if (char const* home = std::getenv("HOME"); home && *home) return home;
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

tl::unexpected<Error> osError(std::string const& op, std::string const& path, int err) {
    return fail(op + " " + path + ": " + errnoText(err));
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a shell-style assignment whose value
// is "$HOME/…" or an absolute path.
std::string xdgDownloadDir(std::string const& home) {
    // A missing file yields no lines, hence empty. Example: XDG_DOWNLOAD_DIR="$HOME/Dl" with home
    // "/home/u" gives "/home/u/Dl". A relative value gives empty, and the caller falls back to
    // home + "/Downloads".
    std::ifstream in(userConfigDir() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (value.empty() || value.front() != '/') return {};
        // A downloads folder equal to home means "not configured".
        if (fs::path(value).lexically_normal() == fs::path(home).lexically_normal()) return {};
        return value;
    }
    return {};
}

}  // namespace

// The text is copied into the string before buf goes out of scope.
std::string errnoText(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string userConfigDir() {
    if (char const* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
    std::string home = homeDir();
    if (home.empty()) return {};
    return home + "/.config";
}

std::string userDownloadsDir() {
    std::string home = homeDir();
    if (home.empty()) return {};
    if (std::string xdg = xdgDownloadDir(home); !xdg.empty()) return xdg;
    return home + "/Downloads";
}

// argv[0] is dropped; argc 0 gives an empty list.
std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environmentValue(std::string const& name) {
    if (char const* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

// Returns empty when the link cannot be read.
std::string executablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Each prefix ending before a '/' is made in turn. Example: "/a/b" makes "/a", then "/a/b". An
// existing folder is passed over, and an existing non-folder fails with ENOTDIR.
Result<void> makeDirs(std::string const& path) {
    if (path.empty()) return fail("mkdir : " + errnoText(ENOENT));
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/") continue;
        if (::mkdir(cur.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return osError("mkdir", cur, ENOTDIR);
        }
        return osError("mkdir", cur, err);
    }
    return {};
}

// Readers see either the old content or the new, whole. The temporary sits in the target's folder
// so the rename stays within one file system. mkstemp creates it as 0600, hence the fchmod, and
// every failure unlinks it.
Result<void> writeFileReplacing(std::string const& path, std::span<std::uint8_t const> data, unsigned mode, bool sync) {
    fs::path target(path);
    std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
    std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return osError("open", tmpl, errno);
    auto cleanup = [&](int err, char const* op) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return osError(op, path, err);
    };
    if (::fchmod(fd, mode) != 0) return cleanup(errno, "chmod");
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(errno, "write");
        }
        off += static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) return cleanup(errno, "sync");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return osError("close", path, err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return osError("rename", path, err);
    }
    return {};
}

// Unlike File::openRead, a link at path is followed. The file is read in 64 KiB chunks until read
// returns 0.
Result<std::string> readFile(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return osError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vd::platform
