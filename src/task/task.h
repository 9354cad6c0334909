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

namespace vd {

enum class TaskState { Waiting, Running, Done, Error };

// "waiting", "running", "done", "error": the state as the page spells it.
[[nodiscard]] std::string_view stateName(TaskState state);
void to_json(json::Value& v, TaskState state);
[[nodiscard]] Result<void> read(json::Value const& v, TaskState& out);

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
    int Seq = 0;
    int QnReal = 0;
    // Stream files of an earlier run of the program wait in this run's
    // stream folder under the task's id: continue them instead of starting
    // from nothing.
    bool Resume = false;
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
}

// Reads what a download request of the page says of a task, with the keys
// never sent back: "cover", "desc", "pubdate".
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, Task& t);
[[nodiscard]] json::Value toJSON(Task const& t);

// The same request as a task that has not run yet: every live field back to
// its start.
[[nodiscard]] Task freshCopy(Task const& t);

}  // namespace vd
