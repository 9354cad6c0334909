#include "library/library.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <sys/stat.h>
#include <utf8proc.h>

#include "common/log.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

constexpr size_t nameLimit = 80;  // code points

// Characters no file name keeps: the C0 and C1 controls (those that are white
// space have become spaces before) would reach a terminal that lists the
// folder as escape sequences, and the bidirectional marks, embeddings,
// overrides and isolates make a name show in another order than it is stored
// ("a" U+202E "4pm.exe" shows as "aexe.mp4").
bool droppedFromNames(utf8proc_int32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;  // ALM, LRM, RLM
    if (cp >= 0x202A && cp <= 0x202E) return true;                  // LRE RLE PDF LRO RLO
    return cp >= 0x2066 && cp <= 0x2069;                            // LRI RLI FSI PDI
}

// Calls f(codePoint, bytes) for each character of valid UTF-8 text.
template <typename F>
void forEachChar(std::string_view s, F&& f) {
    auto const* p = reinterpret_cast<utf8proc_uint8_t const*>(s.data());
    auto left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not reached for valid input; keeps the byte
            cp = -1;
            n = 1;
        }
        f(cp, std::string_view(reinterpret_cast<char const*>(p), static_cast<size_t>(n)));
        p += n;
        left -= n;
    }
}

std::string joinPath(std::string_view dir, std::string_view name) {
    return (fs::path(dir) / fs::path(name)).lexically_normal().string();
}

std::mutex libMu;
std::map<std::string, LibMeta> libIndex;

Result<std::map<std::string, LibMeta>> decodeLibrary(std::string_view text) {
    auto parsed = json::parseFirst(text);
    if (!parsed) return tl::unexpected(parsed.error());
    std::map<std::string, LibMeta> out;
    if (parsed->is_null()) return out;
    if (!parsed->is_object()) return fail("需要对象，得到 " + std::string(parsed->type_name()));
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        LibMeta m;
        if (auto r = json::read(it.value(), m); !r) return fail("字段 " + it.key(), r.error());
        out[it.key()] = std::move(m);
    }
    return out;
}

Result<void> saveLibraryLocked() {
    if (auto made = platform::makeDirs(configDir()); !made) return made;
    std::string data = encodeLibrary(libIndex);
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
    return platform::writeFileReplacing(libIndexPath(), bytes, 0600);
}

// The index keys are lower-cased paths, which name the file on a file system
// that ignores case but not on Linux. A key stands for an existing file when
// some path that lower-cases to it exists: each component is matched against
// the folder's entries by their lower case. Listings are kept for one call.
class FoldedLookup {
public:
    bool exists(std::string const& key) {
        fs::path p(key);
        if (struct stat st{}; ::stat(key.c_str(), &st) == 0) return true;
        std::vector<std::string> parts;
        for (auto const& c : p.relative_path()) parts.push_back(c.string());
        fs::path start = p.has_root_path() ? p.root_path() : fs::path(".");
        return walk(start, parts, 0);
    }

private:
    bool walk(fs::path const& at, std::vector<std::string> const& parts, size_t i) {
        if (i == parts.size()) {
            struct stat st {};
            return ::stat(at.c_str(), &st) == 0;
        }
        std::string const& want = parts[i];
        if (want.empty() || want == ".") return walk(at, parts, i + 1);
        if (want == "..") return walk(at / "..", parts, i + 1);
        for (auto const& name : entries(at))
            if (lowerPath(name) == want && walk(at / name, parts, i + 1)) return true;
        return false;
    }

    std::vector<std::string> const& entries(fs::path const& dir) {
        auto [it, fresh] = listings_.try_emplace(dir.string());
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec))
                it->second.push_back(d->path().filename().string());
        }
        return it->second;
    }

    std::map<std::string, std::vector<std::string>> listings_;
};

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
    forEachChar(in, [&](utf8proc_int32_t cp, std::string_view bytes) {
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
    forEachChar(trimmed, [&](utf8proc_int32_t, std::string_view bytes) {
        if (count >= nameLimit || out.size() + bytes.size() > stemMaxBytes) {
            count = nameLimit;
            return;
        }
        out.append(bytes);
        ++count;
    });
    return out.empty() ? "未命名" : out;
}

OutputPath outputFor(std::string_view kind, std::string_view title, std::string_view subFolder) {
    std::string root = downloadRoot();
    if (!subFolder.empty()) return {joinPath(root, sanitize(subFolder)), sanitize(title) + ".mp4"};
    constexpr std::string_view sep = " · ";
    if (kind == "bangumi") {
        size_t at = title.find(sep);
        if (at != std::string_view::npos && at > 0)
            return {joinPath(root, sanitize(title.substr(0, at))), sanitize(title.substr(at + sep.size())) + ".mp4"};
    }
    return {root, sanitize(title) + ".mp4"};
}

std::string saveDirFor(std::string_view kind, std::string_view title, std::string_view collection) {
    return outputFor(kind, title, collection).Dir;
}

Result<void> decodeFields(json::ObjectReader& r, LibMeta& m) {
    return r.field("kind", m.Kind)
        .field("bvid", m.BVID)
        .field("epid", m.EPID)
        .field("aid", m.AID)
        .field("cid", m.CID)
        .field("title", m.Title)
        .field("owner", m.Owner)
        .field("qn", m.QN)
        .field("duration", m.Duration)
        .field("savedAt", m.SavedAt)
        .result();
}

std::string lowerPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    forEachChar(path, [&](utf8proc_int32_t cp, std::string_view bytes) {
        if (cp < 0) {
            out.append(bytes);  // a stray byte of a Linux name stays as it is
            return;
        }
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<char const*>(buf), static_cast<size_t>(n));
    });
    return out;
}

std::string encodeLibrary(std::map<std::string, LibMeta> const& index) {
    json::Value root = json::Value::object();
    for (auto const& [key, m] : index) {  // std::map: byte order
        json::Value v = json::Value::object();
        v["kind"] = m.Kind;
        v["bvid"] = m.BVID;
        v["epid"] = m.EPID;
        v["aid"] = m.AID;
        v["cid"] = m.CID;
        v["title"] = m.Title;
        v["owner"] = m.Owner;
        v["qn"] = m.QN;
        v["duration"] = m.Duration;
        v["savedAt"] = m.SavedAt;
        root[key] = std::move(v);
    }
    return json::encode(root, 1);
}

std::string libIndexPath() {
    return joinPath(configDir(), "library.json");
}

void loadLibrary() {
    auto data = platform::readFile(libIndexPath());
    if (!data) return;
    auto decoded = decodeLibrary(stripBOM(*data));
    if (!decoded) return;
    std::lock_guard lock(libMu);
    libIndex = std::move(*decoded);
}

void recordLibrary(std::string const& path, LibMeta const& meta) {
    std::lock_guard lock(libMu);
    libIndex[lowerPath(path)] = meta;
    if (auto saved = saveLibraryLocked(); !saved) logf("保存媒体库索引失败: {}", saved.error().text());
}

std::optional<LibMeta> lookupLibrary(std::string const& path) {
    std::string key = lowerPath(path);
    std::lock_guard lock(libMu);
    auto it = libIndex.find(key);
    if (it == libIndex.end()) return std::nullopt;
    return it->second;
}

bool fileExists(std::string const& dir, std::string const& name) {
    struct stat st {};
    return ::stat(joinPath(dir, name).c_str(), &st) == 0;
}

void markDownloaded(ParseResult& result) {
    if (result.Parts.empty()) return;
    std::set<std::int64_t> held;
    {
        std::lock_guard lock(libMu);
        FoldedLookup files;
        for (auto const& [key, m] : libIndex)
            if (m.CID != 0 && !held.contains(m.CID) && files.exists(key)) held.insert(m.CID);
    }
    for (auto& part : result.Parts) {
        if (part.CID != 0 && held.contains(part.CID)) {
            part.Downloaded = true;
            continue;
        }
        // Downloads are named after the label the page shows ("P01 title");
        // the bare title is tried as well.
        for (std::string const* title : {&part.Label, &part.Title}) {
            if (title->empty()) continue;
            OutputPath out = outputFor(result.Kind, *title, result.Collection);
            if (fileExists(out.Dir, out.FileName)) {
                part.Downloaded = true;
                break;
            }
        }
    }
}

}  // namespace vd
