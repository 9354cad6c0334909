// The download queue: tasks in the order added, one worker that runs the
// oldest waiting one at a time, and what the user may do to a task meanwhile
// (pause, resume, cancel, retry, remove, clear). What a run does is the runner's (the
// pipeline in the program); keeping the queue across a restart is the
// keeper's (the store).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "task/task.h"

namespace vd {

// How a run ended well: the stage the task shows at its end, the size of
// what it saved, and the outcome of the side files.
struct TaskDone {
    std::string Stage;
    std::int64_t Bytes = 0;
    std::optional<std::vector<std::string>> Extras;
};

class TaskQueue;

// What changed in the list since a revision: the tasks changed or added
// (newest first) and the ids of those gone. `Full` when the revision is too
// old (or 0) to tell: Tasks then holds every task and Removed is empty.
struct TaskChanges {
    std::uint64_t Revision = 0;
    bool Full = false;
    std::vector<Task> Tasks;
    std::vector<std::string> Removed;
    // The waiting tasks in the order they will run, when that order changed
    // since the revision (or Full): each one's place in the queue, without
    // sending every waiting task again whenever one starts.
    std::optional<std::vector<std::string>> Order;  // at most maxOrderSent, the front of the queue
    // Read in pages: more changed tasks are left, to be asked for after
    // revision Next. Order comes with the last page only.
    bool More = false;
    std::uint64_t Next = 0;
};
inline constexpr std::size_t maxOrderSent = 500;

// Whether the queue takes its next task, and why not.
struct QueuePause {
    bool Paused = false;
    std::string Reason;
    std::int64_t Until = 0;  // Unix seconds the queue goes on by itself; 0: when resumed
};

// The running task as its runner sees it: the request as it was when the
// run began, and the fields the run shows, each change made under the
// queue's lock.
class TaskRun {
public:
    [[nodiscard]] Task const& request() const { return request_; }
    // The step the task is at, with its progress.
    void stage(std::string const& text, std::int64_t done, std::int64_t total);
    void update(std::function<void(Task&)> const& change);
    // Set when the user cancels or pauses the task; the run ends as soon as
    // it can.
    [[nodiscard]] std::atomic<bool> const* cancel() const { return cancel_; }
    // The run was stopped to be continued later: what it downloaded stays.
    [[nodiscard]] bool pausing() const { return pausing_->load(); }
    // Queues `more` to wait right after this task (the other parts of the
    // entry it turned out to be), numbered as new tasks.
    void queueAfter(std::vector<Task> more);

private:
    friend class TaskQueue;
    TaskRun(TaskQueue& queue, std::shared_ptr<Task> task, std::atomic<bool> const* cancel,
            std::atomic<bool> const* pausing);

    TaskQueue& queue_;
    std::shared_ptr<Task> task_;
    Task const request_;
    std::atomic<bool> const* cancel_;
    std::atomic<bool> const* pausing_;
};

class TaskQueue {
public:
    using Runner = std::function<Result<TaskDone>(TaskRun&)>;
    struct Hooks {
        // The waiting and running tasks, each time that list changes; calls
        // come one at a time, the newest state last. A task that ends has
        // left this list before it shows its end.
        std::function<void(std::vector<Task> const& unfinished)> keep;
        // The queue has run dry, with how many tasks were saved and how
        // many failed (cancelled ones not counted) since it last started.
        std::function<void(int saved, int failed)> finished;
        // For a run that failed with `err`: how long the queue should stop
        // taking tasks instead, with the task put back to wait at its place,
        // and the reason it shows; nullopt: the task fails.
        std::function<std::optional<std::pair<std::chrono::seconds, std::string>>(Error const& err)> holdOn;
        // A task that may have left stream files to continue (paused or
        // failed) has left the list for good: its files can go.
        std::function<void(std::string const& id)> dropped;
    };

    explicit TaskQueue(Runner runner, Hooks hooks = {});
    ~TaskQueue();
    TaskQueue(TaskQueue const&) = delete;
    TaskQueue& operator=(TaskQueue const&) = delete;

    // Queues `t`, starts the worker when none runs, returns a copy as queued.
    Task Add(Task t);
    // Add for the page: refuses a task whose source, tier and output name a
    // waiting or running task already has ("已在下载队列中: <title>").
    [[nodiscard]] Result<Task> Submit(Task t);
    // A waiting or paused task leaves the queue; a running one stops and
    // ends as failed with "已取消". Its downloaded bytes go.
    [[nodiscard]] Result<void> Cancel(std::string const& id);
    // A waiting or running task is held ("已暂停") until ResumeTask; a
    // running one stops and keeps what it downloaded.
    [[nodiscard]] Result<void> Pause(std::string const& id);
    // A paused task waits again, at its place, and continues its bytes.
    [[nodiscard]] Result<void> ResumeTask(std::string const& id);
    // A failed or cancelled task waits again: the same task, after the
    // waiting ones, continuing whatever bytes its run kept.
    [[nodiscard]] Result<Task> Retry(std::string const& id);
    // A finished, failed, paused or waiting task leaves the list.
    [[nodiscard]] Result<void> Remove(std::string const& id);
    // Queues all of `tasks` at once (one keeping of the queue), starting the
    // worker when none runs; copies as queued.
    std::vector<Task> AddMany(std::vector<Task> tasks);
    // Copies of every task, newest first.
    [[nodiscard]] std::vector<Task> List() const;
    // What changed since revision `since` (see TaskChanges). In pages: of
    // the tasks changed since `since`, those changed after revision `after`,
    // at most `limit` of them, the ones changed first.
    [[nodiscard]] TaskChanges Changes(std::uint64_t since, std::uint64_t after = 0,
                                      std::size_t limit = SIZE_MAX) const;
    // Drops finished tasks (failed ones stay until removed or retried);
    // returns how many.
    int ClearFinished();

    // Takes back tasks an earlier run kept, as waiting tasks numbered anew,
    // without starting them. `resumable(queued, i)` says whether the i-th
    // has stream files to continue under its new id (and may move them
    // there).
    void restore(std::vector<Task> tasks, std::function<bool(Task const& queued, std::size_t i)> const& resumable);
    // Starts the worker when tasks wait and none runs.
    void start();
    // Stops taking tasks (the running one goes on) for `span` or, when it is
    // zero, until resume().
    void pause(std::string reason, std::chrono::seconds span = {});
    // pause() until resume(), the running task stopped too, keeping its
    // bytes, and first to go on.
    void pauseAll(std::string reason);
    void resume();
    [[nodiscard]] QueuePause pauseState() const;
    // Blocks until no worker runs (tests and benchmarks).
    void waitIdle() const;

private:
    friend class TaskRun;
    using TaskList = std::vector<std::shared_ptr<Task>>;

    void loop();
    // Starts the worker; called after running_ was set under mu_.
    void launch();
    // Hands the unfinished tasks to the keeper; `leaving` (a task that has
    // just ended) is left out.
    void keep(std::string const& leaving = {});
    // Shows how the running task `t` ended.
    void finish(Task& t, Result<TaskDone> const& outcome);
    // Puts the task back to wait and pauses the queue (both with mu_ held).
    void putBack(Task& t, std::chrono::seconds span, std::string const& reason);
    void pauseFor(std::chrono::seconds span, std::string reason);
    // Stops the running task `id` to be continued: held, or back to wait.
    void interrupt(std::string const& id, bool hold);
    // The task `id` in tasks_, or "找不到任务 <id>" (with mu_ held).
    [[nodiscard]] Result<TaskList::iterator> locate(std::string const& id);
    // Marks `t` changed (with mu_ held).
    void touch(Task& t);
    // Notes that the task `id` left the list (with mu_ held).
    void gone(std::string const& id);
    // Numbers a task about to join the list (with mu_ held).
    void number(Task& t);
    void insertAfter(std::shared_ptr<Task> const& running, std::vector<Task> more);

    Runner runner_;
    Hooks hooks_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;
    TaskList tasks_;
    bool running_ = false;
    int seq_ = 0;
    std::string runningID_;
    std::atomic<bool> cancelRunning_{false};
    // Set with cancelRunning_ when the run is stopped to go on later; then
    // holdRunning_ says whether it is held or goes back to wait.
    std::atomic<bool> pauseRunning_{false};
    bool holdRunning_ = false;
    int saved_ = 0;  // outcomes since the worker started
    int failed_ = 0;
    std::vector<std::string> failedIDs_;  // counted in failed_, until retried
    QueuePause pause_;
    // The waiting order the last Changes saw, and the revision it was first
    // seen at: every change of that order comes with a new revision, so a
    // reader that polled before it is sent the new order.
    mutable std::vector<std::string> lastOrder_;
    mutable std::uint64_t orderRev_ = 0;
    std::chrono::steady_clock::time_point pauseEnds_;  // when pause_.Until is set
    std::condition_variable resumed_;
    std::mutex keepMu_;  // one keeper call at a time, newest last
    // Revisions: each change of a task takes the next; the ids of tasks that
    // left, with theirs, are kept for incremental reads up to a bound.
    std::uint64_t rev_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> removed_;
    std::uint64_t removedFloor_ = 0;  // removals at or below this are forgotten
    // The current or last worker; a finished one is joined before the next
    // starts, so no worker outlives the queue.
    std::mutex workerMu_;
    std::thread worker_;
};

}  // namespace vd
