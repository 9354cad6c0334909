#include "library/library.h"

#include <concepts>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <span>
#include <vector>

#include <fmt/chrono.h>
#include <utf8proc.h>

#include "common/log.h"
#include "common/paths.h"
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
    return normalText(textOf(pathOf(dir) / pathOf(name)));
}

// The record's keys in the file's order; reading and writing both go
// through this one list.
template <typename Meta, typename F>
void eachField(Meta& m, F&& f) {
    eachItemField(m, f);
    f("title", m.Title);
    f("owner", m.Owner);
    f("qn", m.QN);
    f("duration", m.Duration);
    f("savedAt", m.SavedAt);
}

void appendValue(std::string& out, std::string const& text) {
    json::appendQuoted(out, text);
}

void appendValue(std::string& out, ItemKind kind) {
    json::appendQuoted(out, kindName(kind));
}

template <std::integral N>
void appendValue(std::string& out, N number) {
    fmt::format_to(std::back_inserter(out), "{}", number);
}

// Keeps a copy of a damaged index file under a name that tells when, and
// says so in the log. The file itself stays until the records read from it
// replace it in one step, so that no moment is without an index file. False
// when no copy could be made.
bool keepDamaged(std::string const& path, Error const& why, size_t kept) {
    std::string const stamped =
        path + ".damaged-" + fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
    std::string aside = stamped;
    std::error_code ec;
    // Never over an earlier copy, even one made in the same second.
    for (int n = 2; fs::exists(fs::symlink_status(pathOf(aside), ec)); ++n) aside = stamped + "-" + std::to_string(n);
    fs::create_hard_link(pathOf(path), pathOf(aside), ec);
    if (ec) fs::copy_file(pathOf(path), pathOf(aside), ec);  // a file system without links
    if (ec) {
        logf("媒体库索引 {} 无法完整读取（{}），也无法另存（{}），保留其中 {} 条记录", path, why.text(), ec.message(),
             kept);
        return false;
    }
    logf("媒体库索引 {} 无法完整读取（{}），原文件已另存为 {}，保留其中 {} 条记录", path, why.text(), aside, kept);
    return true;
}

// The index keys are lower-cased paths, which name the file on a file system
// that ignores case but not on Linux. A key stands for an existing file when
// some path that lower-cases to it exists: each component is matched against
// the folder's entries by their lower case. Listings are kept for one call.
class FoldedLookup {
public:
    bool exists(std::string const& key) {
        fs::path p = pathOf(key);
        if (platform::statPath(key)) return true;
        std::vector<std::string> parts;
        for (auto const& c : p.relative_path()) parts.push_back(textOf(c));
        fs::path start = p.has_root_path() ? p.root_path() : fs::path(".");
        return walk(start, parts, 0);
    }

private:
    bool walk(fs::path const& at, std::vector<std::string> const& parts, size_t i) {
        if (i == parts.size()) {
            return platform::statPath(textOf(at)).has_value();
        }
        std::string const& want = parts[i];
        if (want.empty() || want == ".") return walk(at, parts, i + 1);
        if (want == "..") return walk(at / "..", parts, i + 1);
        for (auto const& name : entries(at))
            if (lowerPath(name) == want && walk(at / pathOf(name), parts, i + 1)) return true;
        return false;
    }

    std::vector<std::string> const& entries(fs::path const& dir) {
        auto [it, fresh] = listings_.try_emplace(textOf(dir));
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec))
                it->second.push_back(textOf(d->path().filename()));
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

std::string saveDirFor(std::string_view root, ItemKind kind, std::string_view title, std::string_view collection) {
    return outputFor(root, kind, title, collection).Dir;
}

Result<void> decodeFields(json::ObjectReader& r, LibMeta& m) {
    eachField(m, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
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

LibraryFile decodeLibrary(std::string_view text) {
    LibraryFile out;
    auto take = [&](std::string&& key, json::Value&& value) {
        LibMeta m;
        if (auto r = json::read(value, m); !r) {
            if (!out.Damage) out.Damage = Error("字段 " + key, r.error());
            return;
        }
        out.Entries.insert_or_assign(std::move(key), std::move(m));
    };
    auto parsed = json::parseMembers(text, take);
    if (parsed) return out;
    out.Damage = parsed.error();
    // encodeLibrary starts each record on a line of its own with one space
    // (no other line of the file does, and JSON strings hold no line
    // breaks): each such stretch is read on its own, so that the damage
    // costs only the record it hit.
    constexpr std::string_view start = "\n \"";
    for (size_t at = text.find(start); at != std::string_view::npos;) {
        size_t next = text.find(start, at + 1);
        std::string one = "{";
        one += text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        (void)json::parseMembers(one, take);  // fails at the "," after the record, which is kept
        at = next;
    }
    return out;
}

std::string encodeLibrary(std::map<std::string, LibMeta> const& index) {
    // Written out record by record rather than through one JSON value of the
    // whole index, which costs far more time and memory; the bytes are those
    // of json::encode(value, 1).
    if (index.empty()) return "{}";
    // Room for all of it at once: growing a text of tens of megabytes step
    // by step costs more than the pass that sizes it. 200 bytes cover a
    // record's keys, numbers and layout; texts are counted as they are.
    size_t size = 2;
    for (auto const& [key, m] : index)
        size += 200 + key.size() + kindName(m.Kind).size() + m.BVID.size() + m.Title.size() + m.Owner.size();
    std::string out;
    out.reserve(size);
    out += '{';
    char const* between = "\n ";
    for (auto const& [key, m] : index) {  // std::map: byte order
        out += between;
        between = ",\n ";
        json::appendQuoted(out, key);
        out += ": {";
        char const* sep = "\n  \"";
        eachField(m, [&](char const* name, auto const& field) {
            out += sep;
            sep = ",\n  \"";
            out += name;
            out += "\": ";
            appendValue(out, field);
        });
        out += "\n }";
    }
    out += "\n}";
    return out;
}

std::string libIndexPath(std::string_view configDir) {
    return joinPath(configDir, "library.json");
}

LibraryIndex::~LibraryIndex() {
    if (loader_.joinable()) loader_.join();
}

std::unique_lock<std::mutex> LibraryIndex::ready() const {
    std::unique_lock lock(mu_);
    loaded_.wait(lock, [this] { return !loading_; });
    return lock;
}

void LibraryIndex::load(std::string path) {
    {
        auto lock = ready();
        loading_ = true;
    }
    finishLoad(std::move(path));
}

void LibraryIndex::loadInBackground(std::string path) {
    {
        auto lock = ready();
        loading_ = true;
    }
    if (loader_.joinable()) loader_.join();  // done: it cleared loading_
    loader_ = std::thread(&LibraryIndex::finishLoad, this, std::move(path));
}

void LibraryIndex::finishLoad(std::string path) {
    LibraryFile file;
    if (auto data = platform::readFile(path)) {
        file = decodeLibrary(stripBOM(*data));
    } else if (std::error_code ec; fs::exists(pathOf(path), ec)) {
        // There but unreadable: kept like a damaged one before the next
        // record replaces it.
        file.Damage = data.error();
    }
    if (file.Damage && keepDamaged(path, *file.Damage, file.Entries.size())) {
        // Before anyone is answered from these records, so that what they
        // see is what the file holds.
        std::uint64_t version = 0;
        {
            std::lock_guard lock(mu_);
            version = ++version_;
        }
        save(path, encodeLibrary(file.Entries), version);
    }
    {
        std::lock_guard lock(mu_);
        path_ = path;
        entries_ = std::move(file.Entries);
        loading_ = false;
    }
    loaded_.notify_all();
}

void LibraryIndex::save(std::string const& path, std::string const& data, std::uint64_t version) {
    std::lock_guard lock(fileMu_);
    if (version <= written_) return;  // a later state is on disk already
    Result<void> saved;
    if (std::string dir = textOf(pathOf(path).parent_path()); !dir.empty()) saved = platform::makeDirs(dir);
    if (saved) {
        auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
        saved = platform::writeFileReplacing(path, bytes, 0600);
    }
    if (!saved) {
        logf("保存媒体库索引失败: {}", saved.error().text());
        return;
    }
    written_ = version;
}

void LibraryIndex::record(std::string const& path, LibMeta const& meta) {
    std::string file, data;
    std::uint64_t version = 0;
    {
        auto lock = ready();
        entries_[lowerPath(path)] = meta;
        version = ++version_;
        if (path_.empty()) return;  // never loaded: there is no file to keep
        file = path_;
        // Encoded under the lock, so that the bytes are one state of the
        // index; written outside it, so that lookups do not wait for the disk.
        data = encodeLibrary(entries_);
    }
    save(file, data, version);
}

std::optional<LibMeta> LibraryIndex::lookup(std::string const& path) const {
    std::string key = lowerPath(path);
    auto lock = ready();
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void LibraryIndex::markDownloaded(ParseResult& result, std::string const& root) const {
    if (result.Parts.empty()) return;
    std::set<std::int64_t> wanted;
    for (auto const& part : result.Parts)
        if (part.CID != 0) wanted.insert(part.CID);
    std::set<std::int64_t> held;
    if (!wanted.empty()) {
        auto lock = ready();
        FoldedLookup files;
        // Only the records of these parts cost a query of the file system.
        for (auto const& [key, m] : entries_)
            if (wanted.contains(m.CID) && !held.contains(m.CID) && files.exists(key)) held.insert(m.CID);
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
            OutputPath out = outputFor(root, result.Kind, *title, result.Collection);
            if (fileExists(out.Dir, out.FileName)) {
                part.Downloaded = true;
                break;
            }
        }
    }
}

bool fileExists(std::string const& dir, std::string const& name) {
    return platform::statPath(joinPath(dir, name)).has_value();
}

}  // namespace vd
