// What was saved: the index of the files the program wrote ("library.json"
// in the configuration folder, keyed by lower-cased output path) and the
// listing of the download root. The names themselves are in names.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/item.h"
#include "common/json.h"
#include "library/names.h"

namespace vd {

struct LibMeta : ItemRef {
    std::string Title;
    std::string Owner;
    int QN = 0;
    int AudioID = 0;  // the sound kept (0: none, or saved before it was recorded)
    int Duration = 0;          // seconds
    std::int64_t SavedAt = 0;  // Unix seconds

    friend bool operator==(LibMeta const&, LibMeta const&) = default;
};

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, LibMeta& m);

// Unicode lower case, code point by code point; the index key of a path.
[[nodiscard]] std::string lowerPath(std::string_view path);

// The index file in the configuration folder `configDir`.
[[nodiscard]] std::string libIndexPath(std::string_view configDir);

// What a "library.json" held: every record that could be read and, when the
// file was anything but a clean index (cut, garbled, a record of the wrong
// shape, text after it), why not.
struct LibraryFile {
    std::map<std::string, LibMeta> Entries;
    std::optional<Error> Damage;
};

// Reads an index file. A damaged one gives the records before the damage
// and, in the layout encodeLibrary writes, every whole record after it.
[[nodiscard]] LibraryFile decodeLibrary(std::string_view text);
// The file's bytes for an index: members in byte order, one space per level.
[[nodiscard]] std::string encodeLibrary(std::map<std::string, LibMeta> const& index);

// An item asked about: its content id (0: none) and the paths it would have
// been saved under; or, for an entry of a list whose parts are not known, its
// source (a BV id or an episode number), how many parts it has (0: not
// known, taken as one) and the tier that counts (0: any).
struct SavedQuery {
    std::int64_t CID = 0;
    std::vector<std::string> Paths;
    std::string BVID;
    std::int64_t EPID = 0;
    int Parts = 0;
    int QN = 0;
};

// The records of what the program saved, keyed by lower-cased output path,
// and the file that keeps them. Every call may come from any thread; each
// waits until a load in progress has finished, so no answer is given from a
// half-loaded index.
class LibraryIndex {
public:
    LibraryIndex() = default;
    ~LibraryIndex();
    LibraryIndex(LibraryIndex const&) = delete;
    LibraryIndex& operator=(LibraryIndex const&) = delete;

    // Replaces the records with those of the file at `path`, the file every
    // later record rewrites. A missing file gives an empty index. A damaged
    // one is copied to "<path>.damaged-YYYYMMDD-HHMMSS", logged, and
    // replaced by what could be read from it before any call is answered.
    void load(std::string path);
    // The same on a background thread. Not to be called by two threads at
    // once.
    void loadInBackground(std::string path);

    // Stores `meta` under the lower-cased `path` and rewrites the file; a
    // failed write is only logged, the record stays for the next one.
    void record(std::string const& path, LibMeta const& meta);
    // Drops the record of `path`, rewriting the file; false when there was none.
    bool forget(std::string const& path);
    // Hands the rewrites of the file to `defer`, which runs them later on
    // another thread (the latest state is written; earlier ones are passed
    // over); without it they happen in the changing call.
    void deferSaves(std::function<void(std::function<void()>)> defer);
    [[nodiscard]] std::optional<LibMeta> lookup(std::string const& path) const;
    // For each query, whether its item is saved: a record of its content id
    // names a file that exists, or a file exists at one of its paths; for a
    // query by source, records of as many different parts as it has (at its
    // tier when it names one) name files that exist.
    // With `tiers`, it gets for each query by content id the highest tier of
    // the files that hold it (0: none, or found only at a path).
    [[nodiscard]] std::vector<bool> saved(std::vector<SavedQuery> const& queries,
                                          std::vector<int>* tiers = nullptr) const;
    // The path of a file that holds the content of `item` (its content id,
    // and its BV id or episode number) at tier `qn`, whatever it is called
    // now: what a changed naming rule must not download again.
    [[nodiscard]] std::optional<std::string> held(ItemRef const& item, int qn) const;

private:
    void finishLoad(std::string path);
    // The lock, once no load is in progress.
    [[nodiscard]] std::unique_lock<std::mutex> ready() const;
    // Applies a change of entries_ and has the file rewritten.
    void change(std::function<void()> const& apply);
    // Writes the index as it is now, unless that state is on file already.
    void saveCurrent();
    // Writes `data`, the index as of change `version`, unless a later one
    // has been written already.
    void save(std::string const& path, std::string const& data, std::uint64_t version);

    mutable std::mutex mu_;
    mutable std::condition_variable loaded_;
    bool loading_ = false;
    std::string path_;
    std::map<std::string, LibMeta> entries_;
    std::uint64_t version_ = 0;         // counts changes of entries_
    std::uint64_t writtenVersion_ = 0;  // the latest version on file, under mu_
    std::function<void(std::function<void()>)> defer_;

    std::mutex fileMu_;          // one write of the file at a time
    std::uint64_t written_ = 0;  // the version the file holds

    std::thread loader_;
};

}  // namespace vd

namespace vd {

// One media file found under the download root, joined with its index record.
struct LibItem {
    std::string Name;
    std::string Path;              // root joined with the path below it
    std::int64_t Size = 0;         // bytes
    std::int64_t ModTime = 0;      // Unix seconds
    std::string Group;             // folder below the root; empty in the root itself
    std::optional<ItemKind> Kind;  // from the index record
    std::string BVID;
    int QN = 0;
    int Duration = 0;  // seconds
    bool Indexed = false;
    bool HasDanmaku = false;
    bool HasCover = false;
    bool HasSubtitle = false;  // the stem's own ".srt"
    // The languages of the stem's ".<language>.srt" files, by name; the
    // service's AI-made ones start with "ai-".
    std::vector<std::string> Subtitles;
};

// One folder below the root holding at least one media file.
struct LibGroup {
    std::string Name;      // equal to its items' Group
    std::string Category;  // "bangumi" or "collection"
    std::int64_t Size = 0;
    std::vector<LibItem> Items;  // by name, byte order
};

// A finished file found cut short at start-up (a power loss before its bytes
// reached the disk) and renamed aside; the next download makes it again.
struct SetAside {
    std::string Path;
    std::string Aside;  // its name now; empty when it could not be renamed
    std::string Why;
};

struct LibResult {
    std::vector<LibGroup> Groups;  // by name, byte order
    std::vector<LibItem> Singles;  // newest first
    int Total = 0;
    std::int64_t TotalMB = 0;  // sum of each file's whole MiB
    std::string Root;
    int Indexed = 0;
    std::vector<SetAside> Damaged;  // set aside at this start
};

// Lists the media files under `root` (symbolic links are never followed, not
// even a linked root), each joined with its record in `index`; a missing or
// unreadable root gives an empty result.
[[nodiscard]] LibResult scanLibrary(std::string const& root, LibraryIndex const& index);

// Every key always present; empty lists are null.
[[nodiscard]] json::Value toJSON(LibItem const& item);
[[nodiscard]] json::Value toJSON(LibResult const& result);

}  // namespace vd
