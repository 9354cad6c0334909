// The download task: what the page asks for, what the queue adds when it
// takes it, and what a run shows while it goes. The queue (queue.h) orders
// and runs tasks, the pipeline (pipeline.h) is the run of one, the store
// (store.h) keeps the unfinished ones across a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/item.h"
#include "common/json.h"
#include "library/names.h"

namespace vd {

enum class TaskState { Waiting, Running, Paused, Done, Error };

// "waiting", "running", "paused", "done", "error": the state as the page
// spells it.
[[nodiscard]] std::string_view stateName(TaskState state);
void to_json(json::Value& v, TaskState state);
[[nodiscard]] Result<void> read(json::Value const& v, TaskState& out);

// What the naming template of the settings makes a task's file name of,
// kept with the task: its file is named again once the tier it got is known,
// and an entry of a list whose parts are not known yet is named when they
// are.
struct TaskNaming {
    std::string Template;  // the settings' template when queued; empty: the plain names
    std::string Title;     // the video, or the series of an episode
    std::string Part;      // the part or episode; empty for one part alone
    int Ordinal = 0;       // the place in the list, or the part's number
    int Count = 0;         // how many there are: the width of the ordinal
    std::int64_t Date = 0;  // Unix seconds the video went up
    std::string List;       // the list it came from

    friend bool operator==(TaskNaming const&, TaskNaming const&) = default;
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, TaskNaming& n);
void to_json(json::Value& v, TaskNaming const& n);

struct Task : ItemRef {
    std::string ID;
    std::string Title;
    std::int64_t QN = 0;
    std::string QName;
    std::string FileName;
    std::string SaveDir;
    std::string Owner;
    std::int64_t Duration = 0;
    std::string Cover;  // read from the page, never sent back
    // The item's description and upload time (Unix seconds), for the tags
    // and the .nfo; read from the page like the cover, never sent back.
    std::string Description;
    std::int64_t PubDate = 0;
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
    std::string Codec;       // "avc", "hevc", "av1"; empty: the settings' order
    std::string Audio;       // "aac", "best", "flac", "dolby"; empty: the settings'
    bool AudioOnly = false;  // the sound alone (.m4a, or .flac for lossless)
    TaskState State = TaskState::Waiting;
    std::string Stage;
    std::int64_t Done = 0;
    std::int64_t Total = 0;
    std::string Speed;
    std::int64_t Bytes = 0;
    std::optional<std::vector<std::string>> Extras;
    std::string Err;
    // For a failed task: what happened and what to do, in a sentence (Err
    // stays the whole account); and whether trying again can help.
    std::string Hint;
    bool CanRetry = false;
    int Seq = 0;
    int QnReal = 0;
    // For a waiting task: the waiting tasks ahead of it, plus one.
    int Position = 0;
    // Stream files of an earlier run (of the program, or of this task before
    // it was paused or failed) wait in this run's stream folder under the
    // task's id: continue them instead of starting from nothing.
    bool Resume = false;
    // QN is a ceiling: the best tier on offer up to it.
    bool UpTo = false;
    // An entry of a list whose parts are not known yet (CID 0): the worker
    // looks the video up when it comes to it and queues its parts.
    bool Pending = false;
    bool FirstPartOnly = false;  // of a pending entry, only the first part
    std::optional<TaskNaming> Naming;
    // The queue's revision at the task's last change: what an incremental
    // read of the list compares against. Not part of its JSON.
    std::uint64_t Rev = 0;
};

// Where a key of a task comes from: the page's download request (also kept
// in the queue file), the program when it queues the task (kept too), or
// the running task (neither read nor kept).
enum class FieldSource { Request, Queued, Live };

// A task's keys in the order of its JSON form, for reading and writing
// alike; the cover address is the one request key never sent back.
template <typename T, typename F>
void eachTaskField(T& t, F&& f) {
    using S = FieldSource;
    f("id", t.ID, S::Queued);
    f("title", t.Title, S::Request);
    eachItemField(t, [&](char const* key, auto& field) { f(key, field, S::Request); });
    f("qn", t.QN, S::Request);
    f("qName", t.QName, S::Request);
    f("fileName", t.FileName, S::Queued);
    f("saveDir", t.SaveDir, S::Queued);
    f("owner", t.Owner, S::Request);
    f("duration", t.Duration, S::Request);
    f("wantDanmaku", t.WantDanmaku, S::Request);
    f("wantCover", t.WantCover, S::Request);
    f("wantSubtitle", t.WantSubtitle, S::Request);
    f("codec", t.Codec, S::Request);
    f("audio", t.Audio, S::Request);
    f("audioOnly", t.AudioOnly, S::Request);
    f("state", t.State, S::Live);
    f("stage", t.Stage, S::Live);
    f("done", t.Done, S::Live);
    f("total", t.Total, S::Live);
    f("speed", t.Speed, S::Live);
    f("bytes", t.Bytes, S::Live);
    f("extras", t.Extras, S::Live);
    f("err", t.Err, S::Live);
    f("seq", t.Seq, S::Live);
    f("qnReal", t.QnReal, S::Live);
    f("hint", t.Hint, S::Live);
    f("canRetry", t.CanRetry, S::Live);
    f("position", t.Position, S::Live);
    f("upTo", t.UpTo, S::Request);
    f("pending", t.Pending, S::Queued);
    f("firstPartOnly", t.FirstPartOnly, S::Queued);
    f("naming", t.Naming, S::Request);
}

// Reads what a download request of the page says of a task, with the keys
// never sent back: "cover", "desc", "pubdate".
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, Task& t);
[[nodiscard]] json::Value toJSON(Task const& t);

// What the naming template may take from a task that got tier `tier`.
[[nodiscard]] NameFields nameFieldsOf(Task const& t, std::string const& tier);

// The same request as a task that has not run yet: every live field back to
// its start.
[[nodiscard]] Task freshCopy(Task const& t);

// What a failed task tells the user first: the error's own plain sentence,
// else one made from what kind of failure it is.
[[nodiscard]] std::string hintFor(Error const& e);

}  // namespace vd
