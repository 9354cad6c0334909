// Paths are UTF-8 text throughout the program. A std::filesystem::path made
// from a std::string reads it in the C library's narrow encoding, which on
// Windows is not UTF-8 (a Chinese title would name another file); these go
// through char8_t, so the text survives on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vd {

// The system's separator for the paths the program joins itself.
inline constexpr char pathSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

[[nodiscard]] inline std::filesystem::path pathOf(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

[[nodiscard]] inline std::string textOf(std::filesystem::path const& p) {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The lexically normal form of a path, as text. A network share on Windows
// (\\server\share\…) keeps both leading separators, which the
// library's normal form folds into one there (it does not know such roots).
[[nodiscard]] inline std::string normalText(std::string_view utf8) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    bool const share = std::filesystem::path::preferred_separator == L'\\' && utf8.size() > 2 && separator(utf8[0]) &&
                       separator(utf8[1]) && !separator(utf8[2]);
    std::string s = textOf(pathOf(share ? utf8.substr(1) : utf8).lexically_normal());
    if (share) s.insert(s.begin(), '\\');
    return s;
}

// `name` (which may hold several levels) under `dir`, in the normal form.
[[nodiscard]] inline std::string joinPath(std::string_view dir, std::string_view name) {
    return normalText(textOf(pathOf(dir) / pathOf(name)));
}

// A folder path cleaned by its text alone: no doubled separators, no "."
// levels, ".." taken back where the path names its parent, no separator at
// the end unless the path is a root by itself. Links are not looked at.
[[nodiscard]] inline std::string cleanFolderPath(std::string_view path) {
    std::string s = normalText(path);
    auto separator = [](char c) {
        return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
    };
    auto driveRoot = [](std::string const& p) {
        return std::filesystem::path::preferred_separator == '\\' && p.size() == 3 && p[1] == ':';
    };
    while (s.size() > 1 && separator(s.back()) && !driveRoot(s)) s.pop_back();
    return s;
}

}  // namespace vd
