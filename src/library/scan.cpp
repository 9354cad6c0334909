// The library listing: every media file under the download root, grouped by
// folder and joined with the index. It runs on every request, so the walk
// stays at one directory read per folder and one status query per media file;
// side files are looked up in the folder listing already read and only
// confirmed by a status query when they are listed.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "common/paths.h"
#include "library/library.h"
#include "library/names.h"
#include "platform/platform.h"

namespace vd {
namespace {

constexpr std::array<std::string_view, 7> mediaExtensions = {".mp4", ".mkv", ".flv", ".m4a", ".mp3", ".aac", ".flac"};

struct SideFile {
    std::string_view suffix;
    bool LibItem::*flag;
};
constexpr std::array<SideFile, 4> sideFiles = {{
    {danmakuSuffix, &LibItem::HasDanmaku},
    {danmakuAssSuffix, &LibItem::HasDanmaku},
    {coverSuffix, &LibItem::HasCover},
    {".srt", &LibItem::HasSubtitle},
}};

// The language of a subtitle file's name between the stem's "." and ".srt",
// as the program writes it; empty for anything else.
std::string_view subtitleLanguage(std::string_view name, std::string_view stem) {
    if (name.size() <= stem.size() + 5 || !name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(".srt"))
        return {};
    std::string_view lan = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
    bool const plain = lan.size() <= subtitleLanguageMaxBytes && std::all_of(lan.begin(), lan.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    return plain ? lan : std::string_view{};
}

// From the last "." of the name to its end; empty without a ".".
std::string_view extensionOf(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

bool isMedia(std::string_view name) {
    std::string_view ext = extensionOf(name);
    if (ext.empty() || ext.size() > 8) return false;
    // Unicode lower case, as the index keys: a Kelvin sign reads as "k".
    std::string lower = lowerPath(ext);
    return std::find(mediaExtensions.begin(), mediaExtensions.end(), lower) != mediaExtensions.end();
}

using Entry = platform::Dir::Entry;
using Kind = platform::Dir::Kind;

class Walker {
public:
    Walker(std::string base, LibraryIndex const& index, LibResult& out)
        : base_(std::move(base)), index_(index), out_(out) {}

    // Reads one folder, takes its media files, then descends into its
    // sub-folders in name order. The folder is opened relative to its parent
    // without following a link, so a link swapped in is refused, not walked.
    void walk(platform::Dir const& dir, std::string const& rel) {
        // A read error ends the listing; what was read still counts.
        std::vector<Entry> entries = dir.entries();
        std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.name < b.name; });

        std::vector<std::string const*> folders;
        for (Entry const& e : entries) {
            if (e.kind == Kind::Folder) {
                folders.push_back(&e.name);
                continue;
            }
            if (e.kind != Kind::Regular && e.kind != Kind::Unknown) continue;  // links, devices, sockets
            if (!isMedia(e.name)) continue;
            auto st = dir.statChild(e.name, false);
            if (!st) continue;
            if (st->isDir) {
                folders.push_back(&e.name);
                continue;
            }
            if (!st->isRegular) continue;
            take(dir, entries, e.name, rel, *st);
        }
        // Entries of unknown type that turn out to be folders are found by
        // the status query above; the rest of them are not media files.
        for (Entry const& e : entries) {
            if (e.kind != Kind::Unknown || isMedia(e.name)) continue;
            if (auto st = dir.statChild(e.name, false); st && st->isDir) folders.push_back(&e.name);
        }
        std::sort(folders.begin(), folders.end(), [](auto a, auto b) { return *a < *b; });
        for (std::string const* f : folders) {
            // Opened relative to this folder without following a link.
            if (auto sub = dir.openChild(*f)) walk(*sub, rel.empty() ? *f : rel + "/" + *f);
        }
    }

private:
    void take(platform::Dir const& dir, std::vector<Entry> const& entries, std::string const& name,
              std::string const& rel, platform::FileInfo const& st) {
        LibItem item;
        item.Name = name;
        // Group names use "/" everywhere; paths the system's separator.
        std::string folder = rel;
        std::replace(folder.begin(), folder.end(), '/', pathSeparator);
        item.Path = base_ + (folder.empty() ? "" : pathSeparator + folder) + pathSeparator + name;
        item.Size = static_cast<std::int64_t>(st.size);
        item.ModTime = st.modTime;
        item.Group = rel;
        if (auto meta = index_.lookup(item.Path)) {
            item.Kind = meta->Kind;
            item.BVID = meta->BVID;
            item.QN = meta->QN;
            item.Duration = meta->Duration;
            item.Indexed = true;
            ++out_.Indexed;
        }
        std::string_view stem = std::string_view(name).substr(0, name.size() - extensionOf(name).size());
        for (auto const& side : sideFiles) {
            std::string sideName = std::string(stem) + std::string(side.suffix);
            auto at = std::lower_bound(entries.begin(), entries.end(), sideName,
                                       [](Entry const& e, std::string const& n) { return e.name < n; });
            bool listed = at != entries.end() && at->name == sideName;
            if (listed && !(item.*side.flag)) item.*side.flag = dir.statChild(sideName, true).has_value();
        }
        // The names that begin with the stem and a "." sort together.
        std::string const prefix = std::string(stem) + ".";
        for (auto at = std::lower_bound(entries.begin(), entries.end(), prefix,
                                        [](Entry const& e, std::string const& n) { return e.name < n; });
             at != entries.end() && at->name.starts_with(prefix); ++at) {
            std::string_view lan = subtitleLanguage(at->name, stem);
            if (lan.empty()) continue;
            if (auto info = dir.statChild(at->name, true); info && info->isRegular) item.Subtitles.emplace_back(lan);
        }
        ++out_.Total;
        out_.TotalMB += item.Size >> 20;
        if (rel.empty())
            out_.Singles.push_back(std::move(item));
        else
            groups_[rel].push_back(std::move(item));
    }

public:
    std::map<std::string, std::vector<LibItem>> groups_;

private:
    std::string base_;
    LibraryIndex const& index_;
    LibResult& out_;
};

}  // namespace

LibResult scanLibrary(std::string const& root, LibraryIndex const& index) {
    LibResult out;
    out.Root = root;
    if (root.empty()) return out;
    // Item paths are built as the pipeline builds output paths, so that they
    // meet the index keys: the root cleaned as downloadRoot() cleans it.
    std::string base = cleanFolderPath(root);

    // A root ("/", "C:\") already ends in a separator.
    Walker walker(base.ends_with(pathSeparator) ? base.substr(0, base.size() - 1) : base, index, out);
    // Without its trailing "/", so that a linked root is refused too.
    if (auto dir = platform::Dir::open(base)) walker.walk(*dir, "");

    for (auto& [name, items] : walker.groups_) {
        LibGroup g;
        g.Name = name;
        g.Category = "collection";
        for (auto const& it : items) {
            g.Size += it.Size;
            if (it.Kind == ItemKind::Bangumi) g.Category = "bangumi";
        }
        std::sort(items.begin(), items.end(), [](LibItem const& a, LibItem const& b) { return a.Name < b.Name; });
        g.Items = std::move(items);
        out.Groups.push_back(std::move(g));
    }
    // std::map already iterates in byte order of the names.
    std::sort(out.Singles.begin(), out.Singles.end(),
              [](LibItem const& a, LibItem const& b) { return a.ModTime > b.ModTime; });
    return out;
}

json::Value toJSON(LibItem const& item) {
    json::Value v = json::Value::object();
    v["name"] = item.Name;
    v["path"] = item.Path;
    v["size"] = item.Size;
    v["modTime"] = item.ModTime;
    v["group"] = item.Group;
    v["kind"] = item.Kind ? kindName(*item.Kind) : std::string_view();
    v["bvid"] = item.BVID;
    v["qn"] = item.QN;
    v["duration"] = item.Duration;
    v["indexed"] = item.Indexed;
    v["hasDanmaku"] = item.HasDanmaku;
    v["hasCover"] = item.HasCover;
    v["hasSubtitle"] = item.HasSubtitle;
    v["subtitles"] = item.Subtitles;
    return v;
}

json::Value toJSON(LibResult const& result) {
    json::Value groups = nullptr;
    for (auto const& g : result.Groups) {
        json::Value items = json::Value::array();
        for (auto const& it : g.Items) items.push_back(toJSON(it));
        json::Value jg = json::Value::object();
        jg["name"] = g.Name;
        jg["category"] = g.Category;
        jg["size"] = g.Size;
        jg["items"] = std::move(items);
        groups.push_back(std::move(jg));
    }
    json::Value singles = nullptr;
    for (auto const& it : result.Singles) singles.push_back(toJSON(it));
    json::Value v = json::Value::object();
    v["groups"] = std::move(groups);
    v["singles"] = std::move(singles);
    v["total"] = result.Total;
    v["totalMb"] = result.TotalMB;
    v["root"] = result.Root;
    v["indexed"] = result.Indexed;
    json::Value aside = nullptr;
    for (auto const& a : result.Damaged) aside.push_back({{"path", a.Path}, {"aside", a.Aside}, {"why", a.Why}});
    v["setAside"] = std::move(aside);
    return v;
}

}  // namespace vd
