/*
 * Turns titles, naming templates and list names into file and folder names under a download root,
 * and picks the final and temporary paths a download writes to. nameFor chooses the list folder
 * through listFolderFor, then the folder and file name through outputFor, and a template only
 * replaces the file name. sanitize is the last step of every name built here. partNameFor and
 * removeStaleParts share one temporary-name shape: the path, ".part-" and eight lowercase hex
 * digits. uniquePath numbers a name until the platform confirms it is free.
 */
#include "library/names.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

// sanitize stops at this many code points or at stemMaxBytes bytes, whichever comes first.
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
        // These characters are all ASCII, and a byte of a multi-byte UTF-8 character never is, so
        // replacing byte by byte leaves other characters whole.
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
    // A run of white space becomes one space, and only before a kept character, so leading and
    // trailing runs vanish: "  a \t b  " gives "a b".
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

    // Spaces and dots at either end go; a name made only of them, or empty, becomes the
    // placeholder.
    size_t b = joined.find_first_not_of(" .");
    if (b == std::string::npos) return "未命名";
    size_t e = joined.find_last_not_of(" .");
    std::string_view trimmed = std::string_view(joined).substr(b, e - b + 1);

    std::string out;
    size_t count = 0;
    // Once one character does not fit, count is pinned at the limit so that no later, shorter
    // character is appended after the gap.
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
    // With a sub-folder, it becomes the folder and the whole title becomes the file name.
    if (!subFolder.empty()) return {joinPath(root, sanitize(subFolder)), sanitize(title) + ".mp4"};
    constexpr std::string_view sep = " · ";
    // A bangumi title "Series · Ep 1" becomes folder "Series" and file "Ep 1.mp4"; a title that
    // starts with the separator is not split.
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

Result<void> checkNameTemplate(std::string_view tmpl) {
    if (tmpl.size() > nameTemplateMaxBytes)
        return fail("命名模板太长（最多 " + std::to_string(nameTemplateMaxBytes) + " 字节）");
    if (tmpl.find_first_of("/\\") != std::string_view::npos)
        return fail("命名模板只决定文件名，不能含 / 或 \\（文件夹按归档规则建）");
    bool any = false;
    // Each "{" must close with one of nameTemplateFields, compared braces included; i jumps to the
    // "}" so that text inside a field is not checked again, and any other "}" is a stray.
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '}') return fail("命名模板里有多余的「}」");
        if (tmpl[i] != '{') continue;
        size_t close = tmpl.find('}', i);
        if (close == std::string_view::npos) return fail("命名模板里有没配对的「{」");
        std::string_view field = tmpl.substr(i, close - i + 1);
        if (std::find(std::begin(nameTemplateFields), std::end(nameTemplateFields), field) ==
            std::end(nameTemplateFields))
            return fail("命名模板里有不认识的字段 " + std::string(field) +
                        "（可用 {title} {part} {ordinal} {owner} {bvid} {tier} {date} {list}）");
        any = true;
        i = close;
    }
    if (!any) return fail("命名模板至少要用一个字段，比如 {title}");
    return {};
}

namespace {

// The day of Unix time `t` in UTC+8 as YYYY-MM-DD (days to civil date, as
// in Howard Hinnant's algorithm).
std::string chinaDate(std::int64_t t) {
    // Floor division, so an instant before midnight of the shifted day falls on the day before: t
    // = -28801 gives -1, that is 1969-12-31.
    std::int64_t days = (t + 8 * 3600) / 86400 - ((t + 8 * 3600) % 86400 < 0 ? 1 : 0);
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t const doe = days - era * 146097;
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    std::int64_t const d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t const m = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t const y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

std::string fillNameTemplate(std::string_view tmpl, NameFields const& f) {
    std::string out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        // A "{" with no "}" after it is copied as it is, and an unknown field is kept with its
        // braces; the whole result then goes through sanitize, so a "/" in a title becomes "_".
        size_t close = tmpl[i] == '{' ? tmpl.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos) {
            out += tmpl[i];
            continue;
        }
        std::string_view field = tmpl.substr(i + 1, close - i - 1);
        i = close;
        if (field == "title") {
            out += f.Title;
        } else if (field == "part") {
            out += f.Part;
        } else if (field == "ordinal") {
            // Zero-padded to the width of the larger of count and ordinal: ordinal 3 of 12 gives
            // "03"; an ordinal of zero or less adds nothing.
            if (f.Ordinal <= 0) continue;
            std::string n = std::to_string(f.Ordinal);
            size_t width = std::to_string(std::max(f.Count, f.Ordinal)).size();
            if (n.size() < width) n.insert(0, width - n.size(), '0');
            out += n;
        } else if (field == "owner") {
            out += f.Owner;
        } else if (field == "bvid") {
            out += f.BVID;
        } else if (field == "tier") {
            out += f.Tier;
        } else if (field == "date") {
            // A date of zero or less leaves the field empty.
            if (f.Date > 0) out += chinaDate(f.Date);
        } else if (field == "list") {
            out += f.List;
        } else {
            out += '{';
            out += field;
            out += '}';
        }
    }
    return sanitize(out);
}

bool templateNamesTier(std::string_view tmpl) {
    return tmpl.find("{tier}") != std::string_view::npos;
}

OutputPath nameFor(std::string_view root, NamingRule const& rule, NameRequest const& r) {
    std::string const base = listFolderFor(root, rule, r.List);
    OutputPath out = outputFor(base, r.Kind, r.Title, r.SubFolder);
    // The folders still come from the list folder and outputFor; the template decides only the
    // file name.
    if (!rule.Template.empty()) out.FileName = fillNameTemplate(rule.Template, r.Fields) + std::string(videoExtension);
    return out;
}

std::string listFolderFor(std::string_view root, NamingRule const& rule, std::string_view list) {
    if (!rule.ListFolders || list.empty()) return std::string(root);
    return joinPath(root, sanitize(list));
}

// A dot counts only after the last separator: "a.b/c" has no extension and comes back whole.
std::string stemOf(std::string const& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// The stem is cut at whole characters so that stem and mark fit stemMaxBytes; trailing spaces go
// before the mark: "Film.mp4" with tier "1080P" gives "Film [1080P].mp4".
std::string tierMarked(std::string const& fileName, std::string_view tier) {
    std::string const stem = stemOf(fileName);
    std::string const ext = fileName.substr(stem.size());
    std::string const mark = " [" + sanitize(tier) + "]";
    std::string kept;
    bool full = false;
    forEachChar(stem, [&](std::int32_t, std::string_view bytes) {
        full = full || kept.size() + bytes.size() + mark.size() > stemMaxBytes;
        if (!full) kept.append(bytes);
    });
    kept.erase(kept.find_last_not_of(' ') + 1);
    return kept + mark + ext;
}

std::string partNameFor(std::string const& path) {
    // 32 random bits printed as exactly eight lowercase hex digits, the shape removeStaleParts
    // accepts.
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
        // Only regular files whose name is this file's name, ".part-" and exactly eight lowercase
        // hex digits are removed; a file in use is left, and only removals are logged.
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
        // The room kept for a temporary suffix means that the name with a ".part-" ending still
        // fits nameMaxBytes.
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
    // " (2)" up to " (999)" are tried; after that the current Unix second is used without
    // checking.
    for (int n = 2; n <= 999; ++n) {
        fs::path p = named(" (" + std::to_string(n) + ")");
        if (!taken(p)) return textOf(p);
    }
    return textOf(named(" (" + std::to_string(unixNow()) + ")"));
}

}  // namespace vd
