// The run of one download task, from the choice of streams to a finished
// file in the library: the playurl answer asked again, the video and audio
// streams downloaded into this run's stream folder (the player answer and the
// cover asked for meanwhile, for the file's tags), merged under a temporary
// name and renamed once whole, the side files fetched beside it,
// and the file recorded in the library index. The run ends there: putting
// the files on the disk and removing the streams follow in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "download/download.h"
#include "service/service.h"
#include "task/extras.h"
#include "task/queue.h"

namespace vd {

class LibraryIndex;
class StreamFolder;
class WriteBehind;
struct TempFiles;

// What the settings say of a run; a task's own choices override the streams'.
struct RunSettings {
    StreamPrefs Streams;
    std::int64_t MaxSpeed = 0;  // bytes per second; 0: no limit
    SideSettings Side;
};

class Pipeline {
public:
    // What the run does not wait for (the disk, removing the stream files)
    // goes to `behind`.
    // `settings` is read as each run begins.
    Pipeline(ServiceClient const& service, LibraryIndex& library, StreamFolder const& streams, WriteBehind& behind,
             std::function<RunSettings()> settings, DownloadEnv const& env = defaultDownloadEnv());

    [[nodiscard]] Result<TaskDone> run(TaskRun& run) const;

private:
    [[nodiscard]] Result<TaskDone> steps(TaskRun& run, TempFiles& temp) const;
    // Looks a pending list entry up: `t` becomes its first part, the other
    // parts are queued after it.
    [[nodiscard]] Result<void> resolve(TaskRun& run, Task& t) const;

    ServiceClient const& service_;
    LibraryIndex& library_;
    StreamFolder const& streams_;
    WriteBehind& behind_;
    std::function<RunSettings()> settings_;
    DownloadEnv const& env_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Shows a stream's download on its task: the bytes are taken in at every
// write (cheaply, from the transfer's thread), and each tick() publishes
// the task's Done, its Total (the real size once an answer gave it, else the
// estimate, never below Done) and, every half second or more, its Speed. A
// tick that finds no new bytes shows the speed falling to nothing.
class ProgressMeter {
public:
    ProgressMeter(TaskRun& run, std::int64_t estimate, Clock now = nullptr);
    [[nodiscard]] ProgressFn bytes();
    // The DownloadReport of the stream: its real size, and the network
    // waits shown as the task's stage.
    [[nodiscard]] DownloadReport const* report() const { return &report_; }
    void tick();

private:
    TaskRun& run_;
    Clock now_;
    std::string stage_;  // the stage the meter was made in, shown again after a wait
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<std::int64_t> size_{-1};
    std::int64_t estimate_;
    std::int64_t lastBytes_ = 0;
    std::chrono::steady_clock::time_point lastAt_;
    DownloadReport report_;
};

// "等待网络恢复…（已等待 1 分 5 秒）"
[[nodiscard]] std::string networkWaitStage(std::chrono::seconds waited);

// The page of the item, sent as the Referer of its requests.
[[nodiscard]] std::string refererFor(ServiceClient const& svc, ItemRef const& item);

}  // namespace vd
