#include "library/names.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

constexpr size_t nameLimit = 80;  // code points

// Characters no file name keeps: the C0 and C1 controls (those that are white
// space have become spaces before) would reach a terminal that lists the
// folder as escape sequences, and the bidirectional marks, embeddings,
// overrides and isolates make a name show in another order than it is stored
// ("a" U+202E "4pm.exe" shows as "aexe.mp4").
bool droppedFromNames(std::int32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;  // ALM, LRM, RLM
    if (cp >= 0x202A && cp <= 0x202E) return true;                  // LRE RLE PDF LRO RLO
    return cp >= 0x2066 && cp <= 0x2069;                            // LRI RLI FSI PDI
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::string sanitize(std::string_view text) {
    // Names end up in JSON (the index, the API), so they must be valid UTF-8.
    std::string in = toValidUtf8(text);

    // Windows' forbidden characters.
    for (char& c : in) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }

    std::string joined;
    bool gap = false;
    forEachChar(in, [&](std::int32_t cp, std::string_view bytes) {
        if (isUnicodeSpace(static_cast<char32_t>(cp))) {
            gap = !joined.empty();
            return;
        }
        if (droppedFromNames(cp)) return;
        if (gap) joined.push_back(' ');
        gap = false;
        joined.append(bytes);
    });

    size_t b = joined.find_first_not_of(" .");
    if (b == std::string::npos) return "未命名";
    size_t e = joined.find_last_not_of(" .");
    std::string_view trimmed = std::string_view(joined).substr(b, e - b + 1);

    std::string out;
    size_t count = 0;
    forEachChar(trimmed, [&](std::int32_t, std::string_view bytes) {
        if (count >= nameLimit || out.size() + bytes.size() > stemMaxBytes) {
            count = nameLimit;
            return;
        }
        out.append(bytes);
        ++count;
    });
    return out.empty() ? "未命名" : out;
}

OutputPath outputFor(std::string_view root, ItemKind kind, std::string_view title, std::string_view subFolder) {
    if (!subFolder.empty()) return {joinPath(root, sanitize(subFolder)), sanitize(title) + ".mp4"};
    constexpr std::string_view sep = " · ";
    if (kind == ItemKind::Bangumi) {
        size_t at = title.find(sep);
        if (at != std::string_view::npos && at > 0)
            return {joinPath(root, sanitize(title.substr(0, at))), sanitize(title.substr(at + sep.size())) + ".mp4"};
    }
    return {std::string(root), sanitize(title) + ".mp4"};
}

std::string OutputPath::path() const {
    return joinPath(Dir, FileName);
}

std::string saveDirFor(std::string_view root, ItemKind kind, std::string_view title, std::string_view collection) {
    return outputFor(root, kind, title, collection).Dir;
}

std::string stemOf(std::string const& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

std::string partNameFor(std::string const& path) {
    std::uint32_t n = std::random_device{}();
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", n);
    return path + ".part-" + hex;
}

void removeStaleParts(std::string const& path) {
    fs::path const p = pathOf(path);
    std::string const prefix = textOf(p.filename()) + ".part-";
    auto entries = platform::listDir(textOf(p.parent_path()));
    if (!entries) return;
    for (auto const& e : *entries) {
        std::string_view name = e.name;
        if (!e.info.isRegular || !name.starts_with(prefix) || name.size() != prefix.size() + 8 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos)
            continue;
        std::string const stale = textOf(p.parent_path() / pathOf(e.name));
        if (auto removed = platform::removeUnlessInUse(stale); removed && *removed)
            logf("已删除上次中断留下的临时文件: {}", stale);
    }
}

std::string uniquePath(std::string const& dir, std::string const& name) {
    // Only a confirmed absence makes a name free.
    auto taken = [](fs::path const& p) { return !platform::nameFree(textOf(p)); };
    size_t sep = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    std::string stem = name;
    std::string ext;
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // stem + numbering + ext, with the stem cut to whole characters where the
    // name and a temporary suffix after it would pass the name limit. Names
    // from outputFor leave room for every numbering; only longer ones are cut.
    auto named = [&](std::string const& numbering) {
        size_t fixed = numbering.size() + ext.size() + tempSuffixMaxBytes;
        std::string s = stem;
        if (fixed < nameMaxBytes && s.size() + fixed > nameMaxBytes) {
            s.resize(nameMaxBytes - fixed);
            // A character the cut went through goes whole.
            size_t lead = s.size();
            while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
            if (lead > 0) {
                auto c = static_cast<unsigned char>(s[lead - 1]);
                size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (s.size() - (lead - 1) < len) s.resize(lead - 1);
            }
        }
        return pathOf(dir) / pathOf(s + numbering + ext);
    };
    fs::path first = named("");
    if (!taken(first)) return textOf(first);
    for (int n = 2; n <= 999; ++n) {
        fs::path p = named(" (" + std::to_string(n) + ")");
        if (!taken(p)) return textOf(p);
    }
    return textOf(named(" (" + std::to_string(unixNow()) + ")"));
}

}  // namespace vd
