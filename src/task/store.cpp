/*
 * Saves and loads the queue file. `save` copies each Task into a KeptTask, adds the shared stream
 * folder and the paused flag, and writes the kept keys as a JSON array. `load` reads the file back
 * and keeps only the records `plausible` accepts. When the file cannot be read or decoded, or any
 * record is refused, `load` moves the file aside. `eachKeptField` is the one key list both
 * directions walk, so a key added there is read and written alike.
 */
#include "task/store.h"

#include <span>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "library/names.h"
#include "platform/platform.h"
#include "task/stream_folder.h"

namespace vd {
namespace {

// Yields the task's Request and Queued keys in eachTaskField order, then the five keys only the
// file holds; decodeFields and save both walk this, so the keys read always match the keys
// written.
template <typename S, typename F>
void eachKeptField(S& s, F&& f) {
    eachTaskField(s, [&](char const* key, auto& field, FieldSource from) {
        // Live keys (state, progress, speed, err…) are left out, so a restored task gets their
        // defaults.
        if (from != FieldSource::Live) f(key, field);
    });
    // cover, desc and pubdate are not among eachTaskField's keys, so they are added by hand to
    // survive a restart.
    f("cover", s.Cover);
    f("desc", s.Description);
    f("pubdate", s.PubDate);
    f("streams", s.Streams);
    f("paused", s.Paused);
}

// True for a single path component: not empty, not "." or "..", and free of '/', '\\' and NUL. The
// explicit length 3 keeps the NUL in the set, where a C string literal would end. "a.mp4" passes;
// "../a.mp4" and "sub/a.mp4" fail.
bool plainName(std::string const& n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// What only the program writes: its own ids, a file name without folders, a
// whole save folder, a stream folder of its own kind; a content id, unless
// the task is an entry of a list still to be looked up.
bool plausible(KeptTask const& s) {
    // 't' followed only by digits, 2 to 11 characters in all: "t42" passes, while "t", "t4x" and
    // "t12345678901" (12 characters) fail.
    bool const idOk = s.ID.size() > 1 && s.ID[0] == 't' &&
                      s.ID.find_first_not_of("0123456789", 1) == std::string::npos && s.ID.size() < 12;
    // Only the last name of Streams is checked, because adopt uses only that name under its own
    // base; an empty Streams skips the check.
    std::string const runs = s.Streams.empty() ? std::string() : textOf(pathOf(s.Streams).filename());
    bool const ours = s.FileName.ends_with(videoExtension) || s.FileName.ends_with(".m4a") || s.FileName.ends_with(".flac");
    // Every record needs an absolute SaveDir longer than one character with no NUL, and a nonzero
    // AID. A CID of 0 is allowed only for a pending Video entry with a BVID, whose parts are
    // looked up later.
    return idOk && plainName(s.FileName) && ours && s.SaveDir.size() > 1 &&
           pathOf(s.SaveDir).is_absolute() && s.SaveDir.find('\0') == std::string::npos &&
           (runs.empty() || (plainName(runs) && runs.starts_with(runFolderPrefix))) && s.AID != 0 &&
           (s.CID != 0 || (s.Pending && s.Kind == ItemKind::Video && !s.BVID.empty()));
}

// 16 MiB; a larger file is treated like a damaged one instead of being read.
constexpr size_t queueFileMaxBytes = 16u << 20;

}  // namespace

// Offers every kept key to the reader, then returns the reader's result once all of them have been
// tried.
Result<void> decodeFields(json::ObjectReader& r, KeptTask& s) {
    eachKeptField(s, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

std::string queuePath(std::string_view configDir) {
    return joinPath(configDir, "queue.json");
}

std::vector<KeptTask> QueueStore::load() const {
    std::vector<KeptTask> kept;
    auto st = platform::statPath(path_, false);
    // A path that cannot be stat'ed counts as an empty queue and is not moved aside.
    if (!st) return kept;
    // A non-regular or oversized file becomes a failure here, so it takes the same set-aside path
    // as a decode error.
    auto data = st->isRegular && st->size <= queueFileMaxBytes ? platform::readFile(path_)
                                                               : Result<std::string>(fail("不是普通文件或过大"));
    // A read error is carried into `decoded`, so the single check below covers both read and
    // decode failures.
    auto decoded = data ? json::decodeWhole<std::vector<KeptTask>>(*data)
                        : Result<std::vector<KeptTask>>(tl::unexpected(data.error()));
    size_t dropped = 0;
    if (decoded) {
        for (auto& s : *decoded) {
            if (plausible(s))
                kept.push_back(std::move(s));
            else
                ++dropped;
        }
    }
    // Moving aside also happens when only some records were refused, so the refused ones stay on
    // record; the usable ones are still returned.
    if (!decoded || dropped > 0) {
        auto aside = platform::keepAside(path_, true);
        logf("[队列] 下载队列文件 {} 已损坏（{}），{}", path_,
             decoded ? fmt::format("{} 条记录无法使用", dropped) : decoded.error().text(),
             aside ? "已另存为 " + *aside : "另存失败: " + aside.error().text());
    }
    if (!kept.empty()) logf("[队列] 恢复了上次未完成的 {} 个任务", kept.size());
    return kept;
}

void QueueStore::save(std::vector<Task> const& tasks, std::string const& streams) const {
    json::Value list = json::Value::array();
    for (auto const& t : tasks) {
        KeptTask s;
        // Slicing assignment copies the Task part; the two KeptTask fields are set next.
        static_cast<Task&>(s) = t;
        s.Streams = streams;
        // State itself is Live and not written, so this flag is the only part of the state that
        // survives a restart.
        s.Paused = t.State == TaskState::Paused;
        json::Value v = json::Value::object();
        eachKeptField(s, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
        list.push_back(std::move(v));
    }
    std::string const text = json::encode(list, 1);
    // Any failure to make the folder is ignored here; the write below then fails and is logged.
    if (auto dir = textOf(pathOf(path_).parent_path()); !dir.empty()) (void)platform::makeDirs(dir);
    // Mode 0600 gives read and write to the owner only. A failed write is only logged, and nothing
    // is retried within this call.
    if (auto written = platform::writeFileReplacing(
            path_, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()), 0600);
        !written)
        logf("[队列] 无法保存下载队列 {}: {}", path_, written.error().text());
}

}  // namespace vd
