// The download queue: task records, the single worker that runs them in
// order, the pipeline of one task (streams, download, merge, extras,
// library), and the extras (danmaku and cover) on their own.
#pragma once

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

// What the page asks to download, kept by the task made from it.
struct TaskRequest : ItemRef {
    std::string Title;
    std::int64_t QN = 0;
    std::string QName;
    std::string Owner;
    std::int64_t Duration = 0;
    std::string Cover;  // read from the page, never sent back
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
};

// The request's keys as the page sends them and reads them back in a task,
// for reading and writing alike; the cover address only comes in.
template <typename R, typename F>
void eachRequestField(R& r, F&& f) {
    eachItemField(r, f);
    f("title", r.Title);
    f("qn", r.QN);
    f("qName", r.QName);
    f("owner", r.Owner);
    f("duration", r.Duration);
    f("wantDanmaku", r.WantDanmaku);
    f("wantCover", r.WantCover);
    f("wantSubtitle", r.WantSubtitle);
}

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, TaskRequest& req);

enum class TaskState { Waiting, Running, Done, Error };

// "waiting", "running", "done", "error": the state as the page spells it.
[[nodiscard]] std::string_view stateName(TaskState state);

struct Task : TaskRequest {
    std::string ID;
    std::string FileName;
    std::string SaveDir;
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
};

[[nodiscard]] json::Value toJSON(Task const& t);

class LibraryIndex;

// What the pipeline works with besides the task itself.
struct TaskDeps {
    ServiceClient const* service = nullptr;
    LibraryIndex* library = nullptr;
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

    Runner runner_;
    DownloadEnv const* env_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;
    std::vector<std::shared_ptr<Task>> tasks_;
    bool running_ = false;
    int seq_ = 0;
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
