// The download queue: task records, the single worker that runs them in
// order, the pipeline of one task (streams, download, merge, extras,
// library), and the extras (danmaku and cover) on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "download/download.h"
#include "platform/platform.h"
#include "service/service.h"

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
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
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
    // Stream files of an earlier run of the program to continue (its
    // folder and the task's id there); empty: start from nothing.
    std::string ResumeDir;
    std::string ResumeID;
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

// Reads what a download request of the page says of a task.
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, Task& t);
[[nodiscard]] json::Value toJSON(Task const& t);

class LibraryIndex;

// The queue file in the configuration folder `configDir`.
[[nodiscard]] std::string queuePath(std::string_view configDir);

// What the pipeline works with besides the task itself.
struct TaskDeps {
    ServiceClient const* service = nullptr;
    LibraryIndex* library = nullptr;
    // Called when the queue has run dry, with how many tasks were saved and
    // how many failed (cancelled ones not counted) since it last started.
    std::function<void(int saved, int failed)> finished;
};

class taskManager {
public:
    using Runner = std::function<void(taskManager&, std::shared_ptr<Task> const&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `runner` executes one task; the program's is run(), which needs the
    // service and the library. Tests pass their own runner and may leave
    // `deps` empty.
    explicit taskManager(TaskDeps deps, Runner runner = nullptr, DownloadEnv const* env = nullptr);
    ~taskManager();
    taskManager(taskManager const&) = delete;
    taskManager& operator=(taskManager const&) = delete;

    // Creates this process's private folder for downloaded streams under
    // `base` (the user's cache folder + "vidarium" by default) and
    // removes those that earlier runs left behind. Folders of other running
    // instances are not touched.
    [[nodiscard]] Result<void> init(std::string base = {});
    [[nodiscard]] std::string tmpDir() const;

    // Queues `t`, starts the worker when none runs, returns a copy as queued.
    Task Add(Task t);
    // Add for the page: refuses a task whose source, tier and output name a
    // waiting or running task already has ("已在下载队列中: <title>").
    [[nodiscard]] Result<Task> Submit(Task t);
    // A waiting task leaves the queue; a running one stops and ends as
    // failed with "已取消".
    [[nodiscard]] Result<void> Cancel(std::string const& id);
    // Queues a failed or cancelled task again as a new task.
    [[nodiscard]] Result<Task> Retry(std::string const& id);
    // A finished, failed or waiting task leaves the list.
    [[nodiscard]] Result<void> Remove(std::string const& id);

    // Keeps the waiting and running tasks in `path` from now on, after
    // taking back those a file there holds (an earlier run's queue; the
    // running one continues its streams). Call before init(), which starts
    // them. A damaged file is set aside and logged.
    void restore(std::string path);
    // Copies of every task, newest first.
    [[nodiscard]] std::vector<Task> List() const;
    // Drops finished and failed tasks; returns how many.
    int ClearFinished();

    void setStage(Task& t, std::string const& stage, std::int64_t done, std::int64_t total);
    void fail(Task& t, Error const& err);
    // Turns the downloader's byte counts into Done and Speed.
    [[nodiscard]] ProgressFn progressFn(std::shared_ptr<Task> const& t, Clock now = nullptr);
    // Applies `change` to the stored record under the lock.
    void update(Task& t, std::function<void(Task&)> const& change);

    // The pipeline of one task, from stream choice to a finished file.
    void run(std::shared_ptr<Task> const& t);

    // Blocks until no worker runs (tests and benchmarks).
    void waitIdle() const;

private:
    void loop();
    // Writes the waiting and running tasks to the queue file.
    void persist();
    // The stream files of a task, in this run's folder.
    [[nodiscard]] std::pair<std::string, std::string> streamFiles(std::string const& id) const;

    Runner runner_;
    DownloadEnv const* env_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;
    std::vector<std::shared_ptr<Task>> tasks_;
    bool running_ = false;
    int seq_ = 0;
    std::string runningID_;
    std::atomic<bool> cancelRunning_{false};
    int saved_ = 0;  // outcomes since the worker started
    int failed_ = 0;
    std::string storePath_;
    std::mutex storeMu_;  // one queue file write at a time, newest last
    std::string tmpDir_;
    platform::LockFile tmpLock_;  // marks tmpDir_ as in use while we run
    TaskDeps deps_;
    // The current or last worker; a finished one is joined before the next
    // starts, so no worker outlives the queue.
    std::mutex workerMu_;
    std::thread worker_;
};

[[nodiscard]] std::string refererFor(ServiceClient const& svc, Task const& t);
[[nodiscard]] std::string uniquePath(std::string const& dir, std::string const& name);
// A temporary name beside `path` for its content while it is being written;
// unique to this call, so two instances never share one.
[[nodiscard]] std::string partNameFor(std::string const& path);
// Removes what earlier runs, killed while writing `path`, left under
// temporary names beside it; the ones another instance is writing stay.
void removeStaleParts(std::string const& path);

// Danmaku and cover beside `stem` + ".mp4"; nullopt when nothing was tried.
[[nodiscard]] std::optional<std::vector<std::string>> downloadExtras(ServiceClient const& svc, std::string const& stem,
                                                                     std::int64_t cid, std::string const& cover,
                                                                     bool wantDanmaku, bool wantCover,
                                                                     DownloadEnv const& env = defaultDownloadEnv());
[[nodiscard]] Result<std::int64_t> downloadDanmaku(ServiceClient const& svc, std::int64_t cid, std::string const& dest);
[[nodiscard]] std::string inflateMaybe(std::string const& data);

// Fetches danmaku and cover again for a file the library index knows, from
// the item's current information.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> refetchExtras(ServiceClient const& svc,
                                                                            LibraryIndex const& library,
                                                                            std::string const& path, bool wantDanmaku,
                                                                            bool wantCover);

}  // namespace vd
