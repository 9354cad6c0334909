/*
 * Keeps the download tasks as shared pointers in tasks_, in the order they will run, all guarded
 * by mu_. A single worker thread, started by launch, runs loop: it takes the first Waiting task,
 * hands it to runner_ through a TaskRun, and then records how the run ended. User calls change
 * task state under mu_ and reach the running run only through cancelRunning_, pauseRunning_ and
 * holdRunning_. Each change takes a new revision through touch, and each removal is logged with
 * its own revision by gone, so Changes can answer incremental polls. After a change, the
 * unfinished tasks go to the keep hook outside mu_, one call at a time under keepMu_.
 */
#include "task/queue.h"

#include <algorithm>
#include <iterator>

namespace vd {
namespace {

// Stage texts shared by several methods: waitingStage whenever a task joins or rejoins the wait,
// pausedStage when it is held, and cancelledText for a run ended by Cancel.
constexpr char waitingStage[] = "排队中";
constexpr char cancelledText[] = "已取消";
constexpr char pausedStage[] = "已暂停";

// In the queue: to run, running, or held to run later.
bool active(Task const& t) {
    // Used by the duplicate checks in Submit and Retry and by keep; Done and Error tasks never
    // count.
    return t.State == TaskState::Waiting || t.State == TaskState::Running || t.State == TaskState::Paused;
}

// Compares the ItemRef base, the tier, the directory and the file name only, so two requests that
// differ in any other field still count as the same output.
bool sameOutput(Task const& a, Task const& b) {
    return static_cast<ItemRef const&>(a) == static_cast<ItemRef const&>(b) && a.QN == b.QN && a.SaveDir == b.SaveDir &&
           a.FileName == b.FileName;
}

}  // namespace

// Members are built in declaration order, so task_ already holds the task when request_ copies
// *task_; that copy does not change while the run updates task_ under the lock.
TaskRun::TaskRun(TaskQueue& queue, std::shared_ptr<Task> task, std::atomic<bool> const* cancel,
                 std::atomic<bool> const* pausing)
    : queue_(queue), task_(std::move(task)), request_(*task_), cancel_(cancel), pausing_(pausing) {}

// Speed is cleared on every stage change, so a rate from the step before is not shown next to the
// new progress.
void TaskRun::stage(std::string const& text, std::int64_t done, std::int64_t total) {
    std::lock_guard lock(queue_.mu_);
    task_->Stage = text;
    task_->Done = done;
    task_->Total = total;
    task_->Speed.clear();
    queue_.touch(*task_);
}

// The callback runs with mu_ held; mu_ is a plain std::mutex, so the callback must not call back
// into the queue.
void TaskRun::update(std::function<void(Task&)> const& change) {
    std::lock_guard lock(queue_.mu_);
    change(*task_);
    queue_.touch(*task_);
}

// Takes mu_ itself, so it must not be called from inside an update callback.
void TaskRun::queueAfter(std::vector<Task> more) {
    queue_.insertAfter(task_, std::move(more));
}

// Any revision handed out before this constructor ran is below removedFloor_, so Changes answers
// it with a full list.
TaskQueue::TaskQueue(Runner runner, Hooks hooks) : runner_(std::move(runner)), hooks_(std::move(hooks)) {
    // Revisions go on from the clock, so that one a page kept from an
    // earlier run of the program is older than every one of this run and
    // gets the whole list.
    rev_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    removedFloor_ = rev_;
}

// Waits for the worker to exit, which loop does only once no Waiting task is left; a queue paused
// with tasks still waiting keeps it waiting until resume().
TaskQueue::~TaskQueue() {
    std::lock_guard lock(workerMu_);
    if (worker_.joinable()) worker_.join();
}

// The caller already set running_ under mu_, so only one caller at a time gets here; a worker from
// an earlier round has cleared running_ and is returning, so the join is short.
void TaskQueue::launch() {
    std::lock_guard lock(workerMu_);
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { loop(); });
}

// Numbers the task the same way number does. The copy is taken under the lock because the worker
// may change the stored task as soon as mu_ is released.
Task TaskQueue::Add(Task t) {
    auto stored = std::make_shared<Task>(std::move(t));
    bool start = false;
    Task copy;
    {
        std::lock_guard lock(mu_);
        stored->Seq = ++seq_;
        stored->ID = "t" + std::to_string(stored->Seq);
        stored->State = TaskState::Waiting;
        stored->Stage = waitingStage;
        stored->Err.clear();
        touch(*stored);
        tasks_.push_back(stored);
        // Only the caller that flips running_ from false to true launches a worker; while one
        // runs, the exchange returns true and start stays false.
        start = !std::exchange(running_, true);
        copy = *stored;
    }
    keep();
    if (start) launch();
    return copy;
}

// Only active tasks block a submit, so a Done or Error task with the same output does not stop a
// new one.
Result<Task> TaskQueue::Submit(Task t) {
    {
        std::lock_guard lock(mu_);
        for (auto const& q : tasks_)
            if (active(*q) && sameOutput(*q, t)) return fail("已在下载队列中: " + q->Title);
    }
    return Add(std::move(t));
}

// A waiting or paused task is erased at once, and the dropped hook runs outside mu_ when it had
// stream files (Resume). A running task is only signalled; loop then ends it through finish.
Result<void> TaskQueue::Cancel(std::string const& id) {
    bool dropped = false;
    {
        std::lock_guard lock(mu_);
        VD_TRY_ASSIGN(it, locate(id));
        Task& t = **it;
        if (t.State == TaskState::Waiting || t.State == TaskState::Paused) {
            dropped = t.Resume;
            gone(t.ID);
            tasks_.erase(it);
        } else if (t.State == TaskState::Running) {
            if (runningID_ == id) {
                // Clearing the pause flag first makes a pause already under way end as a cancel:
                // loop's stopped test then fails and finish marks the task Error with
                // cancelledText.
                pauseRunning_.store(false);
                cancelRunning_.store(true);
            }
            t.Stage = "正在取消";
            touch(t);
        } else {
            // Done and Error tasks land here.
            return fail("任务已结束，无法取消");
        }
    }
    if (dropped && hooks_.dropped) hooks_.dropped(id);
    keep();
    return {};
}

// Linear search; the iterator is valid only while mu_ stays held and tasks_ is unchanged.
Result<TaskQueue::TaskList::iterator> TaskQueue::locate(std::string const& id) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto const& t) { return t->ID == id; });
    if (it == tasks_.end()) return fail("找不到任务 " + id);
    return it;
}

// Does nothing if another stop is already signalled (cancelRunning_ set). Otherwise both flags are
// set: the cancel flag ends the run, and the pause flag tells loop to keep its bytes.
void TaskQueue::interrupt(std::string const& id, bool hold) {
    // Called with mu_ held, for the running task.
    if (runningID_ != id || cancelRunning_.load()) return;
    holdRunning_ = hold;
    pauseRunning_.store(true);
    cancelRunning_.store(true);
}

// Waiting becomes Paused in place, Running is interrupted with hold, and an already Paused task
// succeeds with no change.
Result<void> TaskQueue::Pause(std::string const& id) {
    {
        std::lock_guard lock(mu_);
        VD_TRY_ASSIGN(it, locate(id));
        Task& t = **it;
        if (t.State == TaskState::Waiting) {
            t.State = TaskState::Paused;
            t.Stage = pausedStage;
            touch(t);
        } else if (t.State == TaskState::Running) {
            // A plain cancel in progress (cancel set, pause not) cannot be turned into a pause.
            if (cancelRunning_.load() && !pauseRunning_.load()) return fail("任务正在取消");
            interrupt(id, true);
            t.Stage = "正在暂停";
            touch(t);
        } else if (t.State != TaskState::Paused) {
            return fail("任务已结束，无法暂停");
        }
    }
    keep();
    return {};
}

// A task can be resumed only while it is Paused, or while a hold on it is still stopping.
Result<void> TaskQueue::ResumeTask(std::string const& id) {
    bool start = false;
    {
        std::lock_guard lock(mu_);
        VD_TRY_ASSIGN(it, locate(id));
        Task& t = **it;
        // Clearing holdRunning_ while the run winds down makes loop set the task to Waiting
        // instead of Paused; the worker is still running, so nothing needs launching.
        if (t.State == TaskState::Running && pauseRunning_.load() && holdRunning_) {
            // Still stopping: it waits instead of being held.
            holdRunning_ = false;
            return {};
        }
        if (t.State != TaskState::Paused) return fail("任务没有暂停");
        t.State = TaskState::Waiting;
        t.Stage = waitingStage;
        touch(t);
        // A paused task resumed while no worker runs starts one here.
        start = !std::exchange(running_, true);
    }
    keep();
    if (start) launch();
    return {};
}

// Only Error tasks qualify, and such a task is never active itself, so the duplicate check looks
// only at other tasks.
Result<Task> TaskQueue::Retry(std::string const& id) {
    Task copy;
    bool start = false;
    {
        std::lock_guard lock(mu_);
        VD_TRY_ASSIGN(it, locate(id));
        if ((*it)->State != TaskState::Error) return fail("只有失败或已取消的任务可以重试");
        for (auto const& q : tasks_)
            if (active(*q) && sameOutput(*q, **it)) return fail("已在下载队列中: " + q->Title);
        // The same task, live fields back to their start, behind the tasks
        // waiting now; the card it shows stays where it was (by its number).
        auto task = *it;
        // ID, Seq and Resume are saved first because the freshCopy assignment below replaces the
        // whole Task.
        bool const resume = task->Resume;
        int const seq = task->Seq;
        std::string const keepID = task->ID;
        *task = freshCopy(*task);
        task->ID = keepID;
        task->Seq = seq;
        task->Resume = resume;
        task->State = TaskState::Waiting;
        task->Stage = waitingStage;
        touch(*task);
        // Erasing invalidates it; the task pointer copy keeps the object alive. The task is pushed
        // to the end, so it runs after every task waiting now, while List's sort by Seq keeps its
        // card in place.
        tasks_.erase(it);
        tasks_.push_back(task);
        // A failure that is tried again is not a failure of this round.
        if (auto f = std::find(failedIDs_.begin(), failedIDs_.end(), id); f != failedIDs_.end()) {
            failedIDs_.erase(f);
            --failed_;
        }
        start = !std::exchange(running_, true);
        copy = *task;
    }
    keep();
    if (start) launch();
    return copy;
}

// Any task that is not running may go, and gone records the removal for Changes. A Running task
// must be cancelled first.
Result<void> TaskQueue::Remove(std::string const& id) {
    bool dropped = false;
    {
        std::lock_guard lock(mu_);
        VD_TRY_ASSIGN(it, locate(id));
        if ((*it)->State == TaskState::Running) return fail("任务正在下载，请先取消");
        dropped = (*it)->Resume;
        gone((*it)->ID);
        tasks_.erase(it);
    }
    if (dropped && hooks_.dropped) hooks_.dropped(id);
    keep();
    return {};
}

std::vector<Task> TaskQueue::AddMany(std::vector<Task> tasks) {
    std::vector<Task> copies;
    // An empty batch returns before anything is locked, kept or started.
    if (tasks.empty()) return copies;
    copies.reserve(tasks.size());
    bool start = false;
    {
        std::lock_guard lock(mu_);
        for (auto& t : tasks) {
            auto stored = std::make_shared<Task>(std::move(t));
            number(*stored);
            tasks_.push_back(stored);
            copies.push_back(*stored);
        }
        start = !std::exchange(running_, true);
    }
    keep();
    if (start) launch();
    return copies;
}

// Compares shared pointers, so it finds this exact task. If the task is no longer listed, the new
// tasks go to the end.
void TaskQueue::insertAfter(std::shared_ptr<Task> const& running, std::vector<Task> more) {
    if (more.empty()) return;
    {
        std::lock_guard lock(mu_);
        auto at = std::find(tasks_.begin(), tasks_.end(), running);
        at = at == tasks_.end() ? tasks_.end() : std::next(at);
        std::vector<std::shared_ptr<Task>> added;
        for (auto& t : more) {
            added.push_back(std::make_shared<Task>(std::move(t)));
            number(*added.back());
        }
        // One insert keeps the new tasks in their given order right behind the running one, so
        // loop takes them before tasks that were waiting earlier.
        tasks_.insert(at, added.begin(), added.end());
    }
    keep();
}

// Seq and ID come from one counter: with seq_ at 7, the task gets Seq 8 and ID "t8". seq_ only
// grows, so an ID is not reused while the queue lives.
void TaskQueue::number(Task& t) {
    t.Seq = ++seq_;
    t.ID = "t" + std::to_string(t.Seq);
    t.State = TaskState::Waiting;
    t.Stage = waitingStage;
    t.Err.clear();
    touch(t);
}

void TaskQueue::touch(Task& t) {
    // Revisions strictly increase, and Changes picks tasks by Rev > floor.
    t.Rev = ++rev_;
}

void TaskQueue::gone(std::string const& id) {
    // Enough to span many polls of a page that fell behind; a page further
    // behind reads the whole list again.
    constexpr std::size_t kept = 20000;
    // Removals take revisions from the same counter as task changes, so removed_ stays sorted by
    // revision; partition_point in Changes relies on that.
    removed_.emplace_back(++rev_, id);
    while (removed_.size() > kept) {
        // Once the oldest removal is dropped, its revision becomes the floor, and any poll from at
        // or below it gets Full.
        removedFloor_ = removed_.front().first;
        removed_.pop_front();
    }
}

TaskChanges TaskQueue::Changes(std::uint64_t since, std::uint64_t after, std::size_t limit) const {
    TaskChanges out;
    {
        std::lock_guard lock(mu_);
        out.Revision = rev_;
        // Full for 0, for a revision above any this queue issued, or for one older than the kept
        // removals.
        out.Full = since == 0 || since > rev_ || since < removedFloor_;
        std::uint64_t const floor = std::max(out.Full ? 0 : since, after);
        std::vector<std::string> order;
        // The changed tasks with their places; only the page's are copied.
        std::vector<std::pair<Task const*, int>> changed;
        for (auto const& t : tasks_) {
            // order lists the waiting tasks in run order; a waiting task's place is 1-based, and
            // any other task gets 0 and keeps its Position.
            if (t->State == TaskState::Waiting) order.push_back(t->ID);
            if (t->Rev > floor)
                changed.emplace_back(t.get(), t->State == TaskState::Waiting ? static_cast<int>(order.size()) : 0);
        }
        // Removals since then, oldest first (a full answer has none).
        auto gone = removed_.end();
        if (!out.Full)
            gone = std::partition_point(removed_.begin(), removed_.end(),
                                        [&](auto const& r) { return r.first <= floor; });
        // A page ends at the revision of its limit-th change, tasks and
        // removals counted alike.
        std::uint64_t last = rev_;
        std::size_t const removals = static_cast<std::size_t>(std::distance(gone, removed_.end()));
        // Example: limit 2 with change revisions 5, 9 and 7: nth_element picks 7, so the tasks at
        // 5 and 7 go out, More is set and Next is 7. Revisions are unique, so a page holds exactly
        // limit items. A limit of 0 counts as 1.
        if (changed.size() + removals > limit) {
            std::vector<std::uint64_t> revs;
            revs.reserve(changed.size() + removals);
            for (auto const& c : changed) revs.push_back(c.first->Rev);
            for (auto it = gone; it != removed_.end(); ++it) revs.push_back(it->first);
            auto const nth = revs.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(limit, 1) - 1);
            std::nth_element(revs.begin(), nth, revs.end());
            last = *nth;
            out.More = true;
            out.Next = last;
        }
        for (auto const& [t, place] : changed) {
            if (t->Rev > last) continue;
            out.Tasks.push_back(*t);
            if (place > 0) out.Tasks.back().Position = place;
        }
        for (auto it = gone; it != removed_.end() && it->first <= last; ++it) out.Removed.push_back(it->second);
        // lastOrder_ is shared by all callers; orderRev_ is the revision current when a change was
        // first noticed, which is at or after the real change, so any reader polling from before
        // it still gets the order.
        if (order != lastOrder_) {
            lastOrder_ = order;
            orderRev_ = rev_;
        }
        // Order goes out only on the last page.
        if (!out.More && (out.Full || orderRev_ > since)) {
            // The places a page shows are those near the front; past these
            // it counts for itself, so that a long batch's every start does
            // not send thousands of ids.
            if (order.size() > maxOrderSent) order.resize(maxOrderSent);
            out.Order = std::move(order);
        }
    }
    // Sorted outside the lock, newest Seq first.
    std::stable_sort(out.Tasks.begin(), out.Tasks.end(), [](Task const& a, Task const& b) { return a.Seq > b.Seq; });
    return out;
}

std::vector<Task> TaskQueue::List() const {
    std::vector<Task> out;
    {
        std::lock_guard lock(mu_);
        out.reserve(tasks_.size());
        int ahead = 0;
        for (auto const& t : tasks_) {
            out.push_back(*t);
            // Places are numbered in run order before the sort, so the list shows newest first
            // while each waiting task keeps its place in line.
            if (t->State == TaskState::Waiting) out.back().Position = ++ahead;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](Task const& a, Task const& b) { return a.Seq > b.Seq; });
    return out;
}

// Only Done tasks go. keep is not called because active excludes Done, so the kept set does not
// change.
int TaskQueue::ClearFinished() {
    std::lock_guard lock(mu_);
    auto before = tasks_.size();
    std::erase_if(tasks_, [this](auto const& t) {
        if (t->State != TaskState::Done) return false;
        gone(t->ID);
        return true;
    });
    return static_cast<int>(before - tasks_.size());
}

void TaskQueue::restore(std::vector<Task> tasks,
                        std::function<bool(Task const& queued, std::size_t i)> const& resumable) {
    std::vector<std::shared_ptr<Task>> queued;
    {
        std::lock_guard lock(mu_);
        // Each task is renumbered. Paused ones stay held; every other state comes back as Waiting.
        for (auto& t : tasks) {
            bool const held = t.State == TaskState::Paused;
            auto q = std::make_shared<Task>(freshCopy(t));
            q->Seq = ++seq_;
            q->ID = "t" + std::to_string(q->Seq);
            q->State = held ? TaskState::Paused : TaskState::Waiting;
            q->Stage = held ? pausedStage : waitingStage;
            queued.push_back(q);
        }
    }
    // Outside the lock: finding the streams touches the disk. Nobody sees
    // these tasks before they are in the list.
    for (std::size_t i = 0; i < queued.size(); ++i) queued[i]->Resume = resumable && resumable(*queued[i], i);
    {
        std::lock_guard lock(mu_);
        // Revisions are taken under the lock in the second phase, because rev_ is shared with
        // every other change.
        for (auto const& q : queued) touch(*q);
        tasks_.insert(tasks_.end(), queued.begin(), queued.end());
    }
    if (!queued.empty()) keep();
}

void TaskQueue::start() {
    bool start = false;
    {
        std::lock_guard lock(mu_);
        bool const waiting =
            std::any_of(tasks_.begin(), tasks_.end(), [](auto const& t) { return t->State == TaskState::Waiting; });
        // With nothing waiting, no worker is started.
        start = waiting && !std::exchange(running_, true);
    }
    if (start) launch();
}

void TaskQueue::pause(std::string reason, std::chrono::seconds span) {
    std::lock_guard lock(mu_);
    pauseFor(span, std::move(reason));
}

// Requires mu_ held. A span of zero leaves Until at 0, so the pause lasts until resume(). The
// worker waits on the steady-clock pauseEnds_, while Until holds wall-clock seconds for display.
// Each call replaces any earlier reason and end time.
void TaskQueue::pauseFor(std::chrono::seconds span, std::string reason) {
    pause_.Paused = true;
    pause_.Reason = std::move(reason);
    pause_.Until = 0;
    if (span.count() > 0) {
        pauseEnds_ = std::chrono::steady_clock::now() + span;
        pause_.Until = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + span).time_since_epoch())
                           .count();
    }
}

// The task keeps its index in tasks_; it was the first Waiting task when loop took it, and tasks
// queued after it come later, so it is taken first when the pause ends.
void TaskQueue::putBack(Task& t, std::chrono::seconds span, std::string const& reason) {
    // Back to wait where it stood, with nothing of the run shown; the queue
    // waits before taking it again.
    t.State = TaskState::Waiting;
    t.Stage = reason;
    t.Done = t.Total = 0;
    t.Speed.clear();
    pauseFor(span, reason);
}

void TaskQueue::pauseAll(std::string reason) {
    {
        std::lock_guard lock(mu_);
        pauseFor({}, std::move(reason));
        // hold is false, so the running task goes back to Waiting at its place and runs first
        // after resume().
        if (!runningID_.empty()) interrupt(runningID_, false);
    }
    keep();
}

void TaskQueue::resume() {
    {
        std::lock_guard lock(mu_);
        pause_ = {};
    }
    // Notified after the lock is released; a worker in loop's wait sees Paused cleared and goes
    // on.
    resumed_.notify_all();
}

QueuePause TaskQueue::pauseState() const {
    std::lock_guard lock(mu_);
    return pause_;
}

void TaskQueue::keep(std::string const& leaving) {
    if (!hooks_.keep) return;
    // keepMu_ is taken before mu_ and held through the hook, so snapshots reach the keeper in the
    // order they were taken.
    std::lock_guard order(keepMu_);
    std::vector<Task> unfinished;
    {
        std::lock_guard lock(mu_);
        for (auto const& t : tasks_)
            if (active(*t) && t->ID != leaving) unfinished.push_back(*t);
    }
    hooks_.keep(unfinished);
}

void TaskQueue::finish(Task& t, Result<TaskDone> const& outcome) {
    // Called with mu_ held. A run that saved its file shows it saved, even
    // when the cancel came too late to stop it.
    if (outcome) {
        t.State = TaskState::Done;
        t.Stage = outcome->Stage;
        t.Done = t.Total = t.Bytes = outcome->Bytes;
        t.Speed.clear();
        t.Extras = outcome->Extras;
        ++saved_;
        return;
    }
    // Failed runs stopped to continue are handled in loop before this, so cancelRunning_ here
    // means a user cancel. Cancelled runs lose Resume and are not counted in failed_.
    bool const cancelled = cancelRunning_.load();
    t.State = TaskState::Error;
    t.Stage = cancelled ? cancelledText : "失败";
    t.Err = cancelled ? cancelledText : outcome.error().text();
    t.Hint = cancelled ? std::string() : hintFor(outcome.error());
    // Retry is refused only for a real failure whose error carries finalTag.
    t.CanRetry = cancelled || !outcome.error().has(finalTag);
    t.Speed.clear();
    if (cancelled) t.Resume = false;
    if (!cancelled) {
        ++failed_;
        failedIDs_.push_back(t.ID);
    }
}

void TaskQueue::loop() {
    for (;;) {
        std::shared_ptr<Task> next;
        {
            std::unique_lock lock(mu_);
            // A paused queue waits (with its tasks) until resumed or its
            // time is up.
            while (pause_.Paused) {
                if (pause_.Until == 0) {
                    resumed_.wait(lock);
                } else if (resumed_.wait_until(lock, pauseEnds_) == std::cv_status::timeout) {
                    pause_ = {};
                }
            }
            for (auto const& t : tasks_) {
                if (t->State == TaskState::Waiting) {
                    next = t;
                    break;
                }
            }
            // No task waits: the round's counts are reset, and running_ is cleared under the lock
            // so that the next Add launches a new worker. The finished hook runs outside mu_.
            if (!next) {
                int const saved = std::exchange(saved_, 0);
                int const failed = std::exchange(failed_, 0);
                failedIDs_.clear();
                running_ = false;
                idle_.notify_all();
                lock.unlock();
                if (hooks_.finished && saved + failed > 0) hooks_.finished(saved, failed);
                return;
            }
            next->State = TaskState::Running;
            touch(*next);
            runningID_ = next->ID;
            // Both flags are reset for each new run, so a stop aimed at the last run cannot reach
            // this one.
            cancelRunning_.store(false);
            pauseRunning_.store(false);
        }
        keep();
        Result<TaskDone> outcome = fail("任务没有运行");
        {
            TaskRun run(*this, next, &cancelRunning_, &pauseRunning_);
            outcome = runner_(run);
        }
        // Only a failed run counts as stopped; a run that saved its file despite a pause goes to
        // finish and shows Done.
        bool const stopped = !outcome && pauseRunning_.load();
        std::optional<std::pair<std::chrono::seconds, std::string>> hold;
        // holdOn is asked only about real failures, not about cancels or pauses.
        if (!outcome && !cancelRunning_.load() && hooks_.holdOn) hold = hooks_.holdOn(outcome.error());
        // Kept without it before anyone sees it ended, so that a program
        // stopped right then does not run it again; one put back or paused
        // stays (the keeper sees the state it is about to have).
        if (stopped) {
            std::lock_guard lock(mu_);
            next->State = holdRunning_ ? TaskState::Paused : TaskState::Waiting;
        }
        // The task is left out of the kept set only when it really ended; a stopped or held task
        // stays in it.
        keep(hold || stopped ? std::string() : next->ID);
        std::lock_guard lock(mu_);
        if (stopped) {
            // What it downloaded stays; it shows how far it got.
            next->State = holdRunning_ ? TaskState::Paused : TaskState::Waiting;
            // Example: a task stopped by pauseAll has holdRunning_ false and pause_.Paused true,
            // so it shows the pause reason.
            next->Stage = holdRunning_ ? pausedStage : pause_.Paused ? pause_.Reason : waitingStage;
            next->Speed.clear();
            next->Resume = true;
        } else if (hold) {
            putBack(*next, hold->first, hold->second);
        } else {
            finish(*next, outcome);
        }
        touch(*next);
        // Run state is cleared under mu_, so a later Pause or Cancel on this ID no longer reaches
        // the worker.
        runningID_.clear();
        pauseRunning_.store(false);
        holdRunning_ = false;
    }
}

void TaskQueue::waitIdle() const {
    std::unique_lock lock(mu_);
    // Returns at once when no worker runs; otherwise loop wakes it on idle_ as it exits.
    idle_.wait(lock, [this] { return !running_; });
}

}  // namespace vd
