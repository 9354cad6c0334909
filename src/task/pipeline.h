// The run of one download task, from the choice of streams to a finished
// file in the library: the playurl answer asked again, the video and audio
// streams downloaded into this run's stream folder (the player answer and the
// cover asked for meanwhile, for the file's tags), merged under a temporary
// name and renamed once whole, the side files fetched beside it,
// and the file recorded in the library index. The run ends there: putting
// the files on the disk and removing the streams follow in the background.
#pragma once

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
    ServiceClient const& service_;
    LibraryIndex& library_;
    StreamFolder const& streams_;
    WriteBehind& behind_;
    std::function<RunSettings()> settings_;
    DownloadEnv const& env_;
};

// Turns the downloader's byte counts into the task's Done and, every half
// second or more, its Speed.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
[[nodiscard]] ProgressFn progressOf(TaskRun& run, Clock now = nullptr);

// The page of the item, sent as the Referer of its requests.
[[nodiscard]] std::string refererFor(ServiceClient const& svc, ItemRef const& item);

}  // namespace vd
