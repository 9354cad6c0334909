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

namespace vd {
namespace fs = std::filesystem;

namespace {

// The record's keys in the file's order; reading and writing both go
// through this one list.
template <typename Meta, typename F>
void eachField(Meta& m, F&& f) {
    eachItemField(m, f);
    f("title", m.Title);
    f("owner", m.Owner);
    f("qn", m.QN);
    f("audioId", m.AudioID);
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
    auto aside = platform::keepAside(path, false);
    if (!aside) {
        logf("媒体库索引 {} 无法完整读取（{}），也无法另存（{}），保留其中 {} 条记录", path, why.text(),
             aside.error().text(), kept);
        return false;
    }
    logf("媒体库索引 {} 无法完整读取（{}），原文件已另存为 {}，保留其中 {} 条记录", path, why.text(), *aside, kept);
    return true;
}

// The index keys are lower-cased paths, which name the file on a file system
// that ignores case but not on Linux. A key stands for an existing file when
// some path that lower-cases to it exists: each component is matched against
// the folder's entries by their lower case. Listings are kept for one call.
class FoldedLookup {
public:
    bool exists(std::string const& key) { return platform::statPath(key).has_value() || onDisk(key).has_value(); }

    // The existing path that lower-cases to `key`, named as it is on the
    // disk: a file system that ignores case finds the key itself, under a
    // name the user never gave it.
    std::optional<std::string> find(std::string const& key) {
        if (auto named = onDisk(key)) return named;
        if (platform::statPath(key)) return key;
        return std::nullopt;
    }

private:
    std::optional<std::string> onDisk(std::string const& key) {
        fs::path p = pathOf(key);
        std::vector<std::string> parts;
        for (auto const& c : p.relative_path()) parts.push_back(textOf(c));
        fs::path start = p.has_root_path() ? p.root_path() : fs::path(".");
        // A drive letter is written as Windows shows it.
        std::string root = textOf(start);
        if (root.size() >= 2 && root[1] == ':' && root[0] >= 'a' && root[0] <= 'z') {
            root[0] = static_cast<char>(root[0] - 'a' + 'A');
            start = pathOf(root);
        }
        return walk(start, parts, 0);
    }

    std::optional<std::string> walk(fs::path const& at, std::vector<std::string> const& parts, size_t i) {
        if (i == parts.size()) {
            if (platform::statPath(textOf(at))) return textOf(at);
            return std::nullopt;
        }
        std::string const& want = parts[i];
        if (want.empty() || want == ".") return walk(at, parts, i + 1);
        if (want == "..") return walk(at / "..", parts, i + 1);
        for (auto const& name : entries(at))
            if (lowerPath(name) == want)
                if (auto found = walk(at / pathOf(name), parts, i + 1)) return found;
        return std::nullopt;
    }

    std::vector<std::string> const& entries(fs::path const& dir) {
        auto [it, fresh] = listings_.try_emplace(textOf(dir));
        if (fresh) {
            // Not through a link: a key names the file the program wrote.
            if (auto listed = platform::listDir(textOf(dir)))
                for (auto& e : *listed) it->second.push_back(std::move(e.name));
        }
        return it->second;
    }

    std::map<std::string, std::vector<std::string>> listings_;
};

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, LibMeta& m) {
    eachField(m, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

std::string lowerPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    forEachChar(path, [&](std::int32_t cp, std::string_view bytes) {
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
    } else if (platform::statPath(path, false)) {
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
    std::lock_guard state(mu_);
    writtenVersion_ = std::max(writtenVersion_, version);
}

void LibraryIndex::record(std::string const& path, LibMeta const& meta) {
    change([&] { entries_[lowerPath(path)] = meta; });
}

bool LibraryIndex::forget(std::string const& path) {
    bool found = false;
    change([&] { found = entries_.erase(lowerPath(path)) > 0; });
    return found;
}

void LibraryIndex::deferSaves(std::function<void(std::function<void()>)> defer) {
    std::lock_guard lock(mu_);
    defer_ = std::move(defer);
}

void LibraryIndex::change(std::function<void()> const& apply) {
    std::function<void(std::function<void()>)> defer;
    {
        auto lock = ready();
        apply();
        ++version_;
        if (path_.empty()) return;  // never loaded: there is no file to keep
        defer = defer_;
    }
    if (defer)
        defer([this] { saveCurrent(); });
    else
        saveCurrent();
}

void LibraryIndex::saveCurrent() {
    std::string file, data;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mu_);
        // A save handed over earlier already wrote this state or a later one.
        if (version_ <= writtenVersion_) return;
        version = version_;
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

std::vector<bool> LibraryIndex::saved(std::vector<SavedQuery> const& queries, std::vector<int>* tiers) const {
    auto sourceKey = [](std::string const& bvid, std::int64_t epid) {
        return epid != 0 ? fmt::format("e{}", epid) : fmt::format("b{}", bvid);
    };
    std::set<std::int64_t> wanted;
    std::set<std::string> sources;
    for (auto const& q : queries) {
        if (q.CID != 0) wanted.insert(q.CID);
        if (q.CID == 0 && (!q.BVID.empty() || q.EPID != 0)) sources.insert(sourceKey(q.BVID, q.EPID));
    }
    std::set<std::int64_t> held;
    std::map<std::int64_t, int> bestTier;
    // source -> content id -> the tiers of the existing files holding it
    std::map<std::string, std::map<std::int64_t, std::set<int>>> bySource;
    if (!wanted.empty() || !sources.empty()) {
        auto lock = ready();
        FoldedLookup files;
        // Only the records of these items cost a query of the file system.
        for (auto const& [key, m] : entries_) {
            // Every record of a content id counts when its tiers are asked
            // for; else the first one found is enough.
            bool const byContent = wanted.contains(m.CID) && (tiers || !held.contains(m.CID));
            std::string const source =
                m.EPID != 0 ? sourceKey({}, m.EPID) : m.BVID.empty() ? std::string() : sourceKey(m.BVID, 0);
            bool const bySrc = !source.empty() && sources.contains(source);
            if (!byContent && !bySrc) continue;
            if (!files.exists(key)) continue;
            if (byContent) {
                held.insert(m.CID);
                int& best = bestTier[m.CID];
                best = std::max(best, m.QN);
            }
            if (bySrc) bySource[source][m.CID].insert(m.QN);
        }
    }
    std::vector<bool> out;
    out.reserve(queries.size());
    if (tiers) tiers->assign(queries.size(), 0);
    for (auto const& q : queries) {
        if (tiers && q.CID != 0)
            if (auto it = bestTier.find(q.CID); it != bestTier.end()) (*tiers)[out.size()] = it->second;
        bool found = q.CID != 0 && held.contains(q.CID);
        if (!found && q.CID == 0 && (!q.BVID.empty() || q.EPID != 0)) {
            auto it = bySource.find(sourceKey(q.BVID, q.EPID));
            int parts = 0;
            if (it != bySource.end())
                for (auto const& [cid, tiers] : it->second)
                    if (q.QN == 0 || tiers.contains(q.QN)) ++parts;
            found = parts >= std::max(1, q.Parts);
        }
        for (size_t i = 0; !found && i < q.Paths.size(); ++i) found = platform::statPath(q.Paths[i]).has_value();
        out.push_back(found);
    }
    return out;
}

std::optional<std::string> LibraryIndex::held(ItemRef const& item, int qn) const {
    if (item.CID == 0) return std::nullopt;
    std::vector<std::string> keys;
    {
        auto lock = ready();
        for (auto const& [key, m] : entries_)
            if (m.CID == item.CID && m.QN == qn &&
                ((!item.BVID.empty() && m.BVID == item.BVID) || (item.EPID != 0 && m.EPID == item.EPID)))
                keys.push_back(key);
    }
    FoldedLookup files;
    for (auto const& key : keys)
        if (auto found = files.find(key)) return found;
    return std::nullopt;
}

}  // namespace vd
