/*
 * Tests for the task queue. They cover running tasks in order one at a time, numbering ids,
 * cancelling, pausing and resuming, retrying, restoring, the keeper and finished callbacks,
 * incremental and paged change reads, the progress meter, hint texts and the JSON form of a task.
 * Two scripted runners park each run on a mutex and condition variable until the test hands over
 * an outcome. The test thread can therefore step the worker thread exactly with finish and
 * waitStarted or waitStarts. The helpers ids, withId and positions flatten what List returns, so a
 * whole list can be checked in one expectation.
 */
#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "task/pipeline.h"
#include "task/queue.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// A runner that parks each task until the test lets it end with an outcome.
class ScriptedRunner {
public:
    // The returned runner captures this, so the script must outlive every queue that uses it. Each
    // test declares the script before its queue, so the script is destroyed after the queue.
    TaskQueue::Runner runner() {
        return [this](TaskRun& run) -> Result<TaskDone> {
            std::unique_lock lock(mu_);
            // The start is recorded and waiters are woken before the run blocks, so waitStarted
            // can tell that this id is now parked on the worker thread.
            order_.push_back(run.request().ID);
            cv_.notify_all();
            // One condition variable serves both directions: finish wakes parked runs, and new
            // starts wake waitStarted. That is why every signal uses notify_all.
            cv_.wait(lock, [&] { return outcomes_.count(run.request().ID) > 0; });
            auto outcome = outcomes_[run.request().ID];
            outcomes_.erase(run.request().ID);  // a run retried asks anew
            // The mutex is released before run.stage and the return, so calls into the queue never
            // happen while the script's lock is held.
            lock.unlock();
            // An empty outcome saves the task with 7 bytes. HowARunEndedIsWhatTheTaskShows expects
            // Bytes, Done and Total all to become 7.
            if (outcome.empty()) return TaskDone{"已完成", 7, std::nullopt};
            // Progress of 5 of 10 is reported before failing, so a test can check that a failed
            // task keeps the progress its run reached.
            run.stage("下载视频流", 5, 10);
            return fail(outcome);
        };
    }
    // "" ends the task saved; any other text fails it with that text.
    void finish(std::string const& id, std::string const& failure = {}) {
        std::lock_guard lock(mu_);
        // An outcome may be set before its run starts, because the runner checks the map on
        // arrival. A second finish for the same id before the run takes it overwrites the first.
        outcomes_[id] = failure;
        cv_.notify_all();
    }
    void waitStarted(size_t n) {
        std::unique_lock lock(mu_);
        // Counts all starts, retries included. The 60 s cap makes a stalled queue fail the
        // assertion instead of hanging. ASSERT here returns only from this helper.
        ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return order_.size() >= n; }));
    }
    std::vector<std::string> order() {
        // Returns a copy under the lock, because the worker thread may still be appending.
        std::lock_guard lock(mu_);
        return order_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> outcomes_;
};

std::vector<std::string> ids(std::vector<Task> const& tasks) {
    std::vector<std::string> out;
    // Each entry becomes "id:state", for example "t1:running". The list keeps the order List
    // returned, which the tests expect to be highest Seq first.
    for (auto const& t : tasks) out.push_back(t.ID + ":" + std::string(stateName(t.State)));
    return out;
}

Task withId(std::vector<Task> const& tasks, std::string const& id) {
    for (auto const& t : tasks)
        if (t.ID == id) return t;
    // A missing id records a non-fatal failure and returns a default Task, so the caller's later
    // expectations fail on empty fields instead of crashing.
    ADD_FAILURE() << "no task " << id;
    return {};
}

TEST(TaskQueue, RunsInOrderOneAtATimeAndNeverReusesIds) {
    ScriptedRunner script;
    TaskQueue q(script.runner());
    // The first task added gets id t1, Seq 1 and the waiting stage text, before any run has
    // touched it.
    Task added = q.Add(Task{});
    EXPECT_EQ(added.ID, "t1");
    EXPECT_EQ(added.Seq, 1);
    EXPECT_EQ(added.Stage, "排队中");
    q.Add(Task{});
    q.Add(Task{});
    // Waiting for the first start makes sure t1 has moved to running before the list is read;
    // otherwise t1 could still show as waiting.
    script.waitStarted(1);
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t3:waiting", "t2:waiting", "t1:running"}));

    script.finish("t1");
    script.waitStarted(2);
    // t2 fails with "boom". Waiting for the third start makes sure t3 is running before
    // ClearFinished runs, so only t1 is done at that point.
    script.finish("t2", "boom");
    script.waitStarted(3);
    // done, error, running: only the saved one goes; a failure waits for
    // its retry or its removal.
    EXPECT_EQ(q.ClearFinished(), 1);
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t3:running", "t2:error"}));
    script.finish("t3");
    // The queue goes idle after t3, so the next Add must start the worker again for t4 to run.
    q.waitIdle();
    EXPECT_EQ(script.order(), (std::vector<std::string>{"t1", "t2", "t3"}));

    // The worker ended with the queue; the next Add starts a new one.
    EXPECT_EQ(q.Add(Task{}).ID, "t4");
    script.waitStarted(4);
    script.finish("t4");
    q.waitIdle();
    // t3 and t4 are both done, so the first call clears 2. The second call finds nothing, and the
    // errored t2 stays until Remove.
    EXPECT_EQ(q.ClearFinished(), 2);
    EXPECT_EQ(q.ClearFinished(), 0);
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t2:error"}));
    ASSERT_TRUE(q.Remove("t2"));
    EXPECT_TRUE(q.List().empty());
}

TEST(TaskQueue, HowARunEndedIsWhatTheTaskShows) {
    ScriptedRunner script;
    TaskQueue q(script.runner());
    q.Add(Task{});
    q.Add(Task{});
    // Both outcomes are set before either run starts, so the two runs end back to back without the
    // test stepping them.
    script.finish("t1");
    script.finish("t2", "下载视频流失败: x");
    q.waitIdle();
    auto tasks = q.List();

    Task saved = withId(tasks, "t1");
    EXPECT_EQ(saved.State, TaskState::Done);
    EXPECT_EQ(saved.Stage, "已完成");
    EXPECT_EQ(saved.Bytes, 7);
    EXPECT_EQ(saved.Done, 7);
    EXPECT_EQ(saved.Total, 7);

    // A failure keeps the progress the run had reached.
    Task failed = withId(tasks, "t2");
    EXPECT_EQ(failed.State, TaskState::Error);
    EXPECT_EQ(failed.Stage, "失败");
    EXPECT_EQ(failed.Err, "下载视频流失败: x");
    EXPECT_EQ(failed.Done, 5);
    EXPECT_EQ(failed.Total, 10);
}

TEST(TaskQueue, CancelStopsTheRunningTaskAndDropsAWaitingOne) {
    ScriptedRunner script;
    std::atomic<bool> sawCancel{false};
    // The wrapper builds a runner from the script for each run and records whether the cancel flag
    // was already set when that run returned.
    TaskQueue q([&](TaskRun& run) -> Result<TaskDone> {
        auto out = script.runner()(run);
        // The result is ORed in, so the later, uncancelled retry cannot clear what the first run
        // saw.
        sawCancel = sawCancel || run.cancel()->load();
        return out;
    });
    q.Add(Task{});
    q.Add(Task{});
    script.waitStarted(1);
    // t2 is still waiting, so cancelling it drops it from the list. t1 is running, so its cancel
    // only sets the flag and shows the cancelling stage until its run returns.
    ASSERT_TRUE(q.Cancel("t2"));
    ASSERT_TRUE(q.Cancel("t1"));
    EXPECT_EQ(withId(q.List(), "t1").Stage, "正在取消");
    // The scripted runner ignores the flag, so the run still has to be ended by the test. The
    // task's Err keeps only the text after the prefix, as the expectation below shows.
    script.finish("t1", "下载视频流失败: 已取消");
    q.waitIdle();
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t1:error"}));
    EXPECT_EQ(withId(q.List(), "t1").Err, "已取消");
    EXPECT_FALSE(q.Cancel("t1")) << "an ended task is not cancelled";

    // A cancelled task is retried in place: the same card, whose new run
    // is not cancelled.
    auto again = q.Retry("t1");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->ID, "t1");
    // This second start is t1's retried run, which must complete as done.
    script.waitStarted(2);
    script.finish("t1");
    q.waitIdle();
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t1:done"}));
}

TEST(TaskQueue, TheKeeperHearsATaskHasEndedBeforeAnyoneSeesIt) {
    ScriptedRunner script;
    std::vector<std::vector<std::string>> kept;
    TaskQueue* queue = nullptr;
    std::vector<std::string> shownWhenKeptEmpty;
    // The keeper receives the unfinished tasks each time the queue keeps them. The queue pointer
    // is filled in after construction, so the keeper can read the list.
    TaskQueue q(script.runner(), {[&](std::vector<Task> const& unfinished) {
                                      std::vector<std::string> now;
                                      for (auto const& t : unfinished) now.push_back(t.ID);
                                      kept.push_back(now);
                                      // The list is read at the moment the keeper first gets an
                                      // empty unfinished set. The test expects t1 still to show as
                                      // running then, which means keeping comes before showing the
                                      // task ended.
                                      if (now.empty()) shownWhenKeptEmpty = ids(queue->List());
                                  },
                                  nullptr});
    queue = &q;
    q.Add(Task{});
    script.finish("t1");
    q.waitIdle();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), std::vector<std::string>{});
    EXPECT_EQ(shownWhenKeptEmpty, std::vector<std::string>{"t1:running"}) << "kept before shown";
}

TEST(TaskQueue, RestoredTasksAreNumberedAnewAndStartOnlyWhenAsked) {
    ScriptedRunner script;
    TaskQueue q(script.runner());
    Task a;
    a.ID = "t7";
    a.Title = "a";
    a.State = TaskState::Running;
    a.Done = 99;
    Task b;
    b.ID = "t9";
    b.Title = "b";
    std::vector<std::string> asked;
    // Restored tasks are renumbered from t1 in the order given. The callback receives each
    // renumbered task and its index, and returns whether it should resume; here only index 1, task
    // b, does.
    q.restore({a, b}, [&](Task const& queued, std::size_t i) {
        asked.push_back(queued.ID + "<-" + std::to_string(i));
        return i == 1;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"t1<-0", "t2<-1"}));
    auto tasks = q.List();
    EXPECT_EQ(ids(tasks), (std::vector<std::string>{"t2:waiting", "t1:waiting"}));
    // The restored Running state and Done of 99 are not kept: t1 comes back waiting, with Done at
    // 0.
    EXPECT_EQ(withId(tasks, "t1").Done, 0) << "what a run showed is not taken back";
    EXPECT_FALSE(withId(tasks, "t1").Resume);
    EXPECT_TRUE(withId(tasks, "t2").Resume);
    // Restoring starts no run; nothing reaches the runner until start is called.
    EXPECT_EQ(script.order(), std::vector<std::string>{});

    q.start();
    script.finish("t1");
    script.finish("t2");
    q.waitIdle();
    // t1 runs first even though the list shows t2 on top, because the list is ordered by Seq,
    // highest first.
    EXPECT_EQ(script.order(), (std::vector<std::string>{"t1", "t2"}));
}

// A runner whose runs last until released or stopped, keeping a count of
// bytes it "downloaded" across runs of the same task.
class StoppableRunner {
public:
    TaskQueue::Runner runner() {
        return [this](TaskRun& run) -> Result<TaskDone> {
            std::unique_lock lock(mu_);
            std::string const id = run.request().ID;
            // A "+" marks a run started with Resume set, so starts() shows which runs continued
            // from kept bytes.
            starts_.push_back(id + (run.request().Resume ? "+" : ""));
            cv_.notify_all();
            while (!run.cancel()->load() && !outcomes_.count(id)) cv_.wait_for(lock, 5ms);
            // A run stopped without an outcome reports 300 of 1000 and then fails with
            // cancelledText. The pause test expects a paused task to keep Done at 300.
            if (!outcomes_.count(id)) {
                run.stage("下载视频流", 300, 1000);
                return fail(cancelledText);
            }
            auto outcome = outcomes_[id];
            outcomes_.erase(id);
            if (outcome.empty()) return TaskDone{"已完成", 7, std::nullopt};
            // The outcome "final" yields an error tagged finalTag. The retry test expects that tag
            // to turn CanRetry off and to use the message as the hint.
            if (outcome == "final") return tl::unexpected(Error("这个视频需要购买后才能下载", finalTag));
            return fail(outcome);
        };
    }
    void finish(std::string const& id, std::string const& outcome = {}) {
        std::lock_guard lock(mu_);
        outcomes_[id] = outcome;
        cv_.notify_all();
    }
    void waitStarts(size_t n) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return starts_.size() >= n; })) << starts_.size();
    }
    std::vector<std::string> starts() {
        std::lock_guard lock(mu_);
        return starts_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> starts_;
    std::map<std::string, std::string> outcomes_;
};

std::vector<std::string> positions(std::vector<Task> const& tasks) {
    std::vector<std::string> out;
    for (auto const& t : tasks)
        if (t.Position > 0) out.push_back(t.ID + "#" + std::to_string(t.Position));
    return out;
}

TEST(TaskQueue, APausedTaskKeepsItsBytesAndItsPlace) {
    StoppableRunner script;
    std::vector<std::string> dropped;
    // The dropped callback records the ids whose kept bytes the queue lets go.
    TaskQueue q(script.runner(), {.dropped = [&](std::string const& id) { dropped.push_back(id); }});
    q.Add(Task{});
    q.Add(Task{});
    q.Add(Task{});
    script.waitStarts(1);
    // t2 is next (#1) and t3 after it (#2). The running t1 has no position.
    EXPECT_EQ(positions(q.List()), (std::vector<std::string>{"t3#2", "t2#1"}));

    // A waiting task held: the next one moves up and runs after t1.
    ASSERT_TRUE(q.Pause("t2"));
    EXPECT_EQ(withId(q.List(), "t2").Stage, "已暂停");
    EXPECT_EQ(positions(q.List()), (std::vector<std::string>{"t3#1"}));
    // The running one held: it stops, keeps what it had, and t3 runs.
    ASSERT_TRUE(q.Pause("t1"));
    // Pausing t1 sets its cancel flag. The runner notices within 5 ms, reports 300 bytes and
    // returns, and t3 becomes the second start.
    script.waitStarts(2);
    Task held = withId(q.List(), "t1");
    EXPECT_EQ(held.State, TaskState::Paused);
    EXPECT_EQ(held.Done, 300);
    EXPECT_TRUE(held.Resume);
    EXPECT_FALSE(q.Retry("t1")) << "a paused task is resumed, not retried";

    ASSERT_TRUE(q.ResumeTask("t1"));
    // Both are resumed while t3 runs. The expected starts t1+ then t2 show that each resumed task
    // goes back to its old place, t1 ahead of t2.
    ASSERT_TRUE(q.ResumeTask("t2"));
    EXPECT_FALSE(q.ResumeTask("t3")) << "t3 runs";
    script.finish("t3");
    script.waitStarts(3);
    script.finish("t1");
    script.waitStarts(4);
    script.finish("t2");
    q.waitIdle();
    // The held run goes on from its bytes; each resumed task at its old place.
    EXPECT_EQ(script.starts(), (std::vector<std::string>{"t1", "t3", "t1+", "t2"}));
    // All three are done and listed by Seq, highest first, whatever order they ran in.
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t3:done", "t2:done", "t1:done"}));

    // A paused task removed lets its kept bytes go.
    q.Add(Task{});
    script.waitStarts(5);
    // t4 is paused while it runs. Waiting for idle lets its run end with kept bytes before Remove,
    // which is what makes the dropped callback fire.
    ASSERT_TRUE(q.Pause("t4"));
    q.waitIdle();
    ASSERT_TRUE(q.Remove("t4"));
    EXPECT_EQ(dropped, (std::vector<std::string>{"t4"}));
}

TEST(TaskQueue, ARetryIsTheSameTaskBehindTheWaitingOnes) {
    StoppableRunner script;
    // The queue tells how the round went after it has gone idle, on the
    // worker's thread: wait for that call.
    std::promise<std::pair<int, int>> round;
    // set_value may be called only once; a second call throws std::future_error. The test
    // therefore expects a single finished report for this round.
    TaskQueue q(script.runner(), {.finished = [&](int s, int f) { round.set_value({s, f}); }});
    for (char const* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        Task t;
        t.FileName = name;
        q.Add(t);
    }
    script.waitStarts(1);
    script.finish("t1", "下载视频流失败: 服务器返回 HTTP 503");
    // Waiting for the second start makes sure t2 runs before the retry, so t1 is placed behind t3
    // alone.
    script.waitStarts(2);
    Task failedTask = withId(q.List(), "t1");
    EXPECT_TRUE(failedTask.CanRetry);
    EXPECT_NE(failedTask.Hint.find("可以点「重试」"), std::string::npos) << failedTask.Hint;

    auto again = q.Retry("t1");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->ID, "t1");
    // The retry keeps id and Seq and clears Err. It queues t1 behind the waiting t3, so the
    // positions read t3#1, t1#2.
    EXPECT_EQ(again->Seq, 1) << "the card stays where it was";
    EXPECT_EQ(again->Err, "");
    EXPECT_EQ(positions(q.List()), (std::vector<std::string>{"t3#1", "t1#2"}));
    EXPECT_EQ(q.List().size(), 3u) << "no second card";

    // A failure that no retry can mend says so, and offers none.
    script.finish("t2", "final");
    script.waitStarts(3);
    Task refused = withId(q.List(), "t2");
    EXPECT_FALSE(refused.CanRetry);
    EXPECT_EQ(refused.Hint, "这个视频需要购买后才能下载");

    script.finish("t3");
    script.waitStarts(4);
    script.finish("t1");
    // The future can be taken even if set_value has already run, because the promise holds the
    // shared state.
    auto ended = round.get_future();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(script.starts(), (std::vector<std::string>{"t1", "t2", "t3", "t1"}));
    // t1 failed and was then saved: one failure this round (t2), not two.
    EXPECT_EQ(ended.get(), std::make_pair(2, 1));
}

TEST(TaskHint, WhatThePageSaysFirst) {
    // plainly marks an error whose message the page should show as it stands. The first case
    // expects hintFor to find that message even when it is wrapped in another error.
    Error const plain = Error("网络一直没有恢复，请检查网络连接后点「重试」", Error("x")).plainly();
    struct Case {
        char const* name;
        Error error;
        std::string hint;
    };
    Case const cases[] = {
        {"a plain sentence inside a wrapper", Error("下载视频流失败", plain), plain.message()},
        {"out of reach", Error("下载中断: 无法连接", unreachableTag),
         "连不上服务器（网络断开或服务没有应答），请检查网络连接后点「重试」"},
        {"final", Error("需要大会员", finalTag), "需要大会员"},
        {"anything else", Error("服务器返回 HTTP 500"), "服务器返回 HTTP 500，可以点「重试」再试一次（原因见「详情」）"},
    };
    // The four cases in order: a plainly marked inner message, a fixed network text for
    // unreachableTag, the bare message for finalTag, and the message plus a retry suggestion for
    // anything else.
    for (auto const& c : cases) EXPECT_EQ(hintFor(c.error), c.hint) << c.name;
}

TEST(ProgressMeter, SpeedTotalAndNetworkWaits) {
    // A fake clock: the meter reads now through the lambda it is given, so each step sets the time
    // exactly.
    auto base = std::chrono::steady_clock::time_point{} + 1h;
    auto now = base;
    struct Step {
        std::chrono::milliseconds at;
        std::int64_t bytes;
        std::int64_t realSize;  // -1: the stream's size not yet known
        std::int64_t done;
        std::int64_t total;
        std::string speed;
    };
    Step const steps[] = {
        {250ms, 1000000, -1, 1000000, 4000000, ""},                // too soon for a speed; the estimate
        {500ms, 2000000, -1, 2000000, 4000000, "3.8 MB/s"},        // 2,000,000 B in 0.5 s
        {800ms, 5000000, -1, 5000000, 5000000, "3.8 MB/s"},        // past the estimate: never above 100 %
        {900ms, 0, 6000000, 0, 6000000, "3.8 MB/s"},               // a restart: the speed kept; the real size
        {1400ms, 512000, 6000000, 512000, 6000000, "1000 KB/s"},  // measured from the restart
    };
    std::vector<Task> seen;
    std::vector<Task> waits;
    TaskQueue* queue = nullptr;
    TaskQueue q([&](TaskRun& run) -> Result<TaskDone> {
        run.stage("下载视频流", 0, 4000000);
        ProgressMeter meter(run, 4000000, [&] { return now; });
        auto progress = meter.bytes();
        // Each step moves the clock, reports the stream's real size when it is known, reports the
        // byte count, ticks the meter, and then snapshots the only task.
        for (auto const& s : steps) {
            now = base + s.at;
            if (s.realSize >= 0) meter.report()->size(s.realSize);
            progress(s.bytes);
            meter.tick();
            seen.push_back(queue->List().front());
        }
        // A network wait of 65 s shows as 1 min 5 s and hides the speed. A wait of zero puts the
        // stage back.
        meter.report()->waiting(65s);
        waits.push_back(queue->List().front());
        meter.report()->waiting(0s);
        waits.push_back(queue->List().front());
        return TaskDone{};
    });
    queue = &q;
    q.Add(Task{});
    q.waitIdle();
    // The size is checked with ASSERT before indexing steps, so a short run cannot read past
    // either array.
    ASSERT_EQ(seen.size(), std::size(steps));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(steps[i].at.count());
        EXPECT_EQ(seen[i].Done, steps[i].done);
        EXPECT_EQ(seen[i].Total, steps[i].total);
        EXPECT_EQ(seen[i].Speed, steps[i].speed);
    }
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].Stage, "等待网络恢复…（已等待 1 分 5 秒）");
    EXPECT_EQ(waits[0].Speed, "") << "no speed is shown while nothing moves";
    EXPECT_EQ(waits[1].Stage, "下载视频流") << "the stage comes back once the network does";
}

// What an incremental read of the list gets: since a revision, the tasks
// that changed (progress included) and the ids of those that left.
TEST(TaskQueue, ChangesSinceARevisionAreExactlyWhatChanged) {
    ScriptedRunner script;
    TaskQueue q(script.runner());
    // On an empty queue, revision 0 gives a full read with no tasks. Its Revision becomes the base
    // for the later reads.
    TaskChanges first = q.Changes(0);
    EXPECT_TRUE(first.Full) << "revision 0 asks for everything";
    EXPECT_TRUE(first.Tasks.empty());

    q.AddMany({Task{}, Task{}, Task{}});
    script.waitStarted(1);
    // Since the base revision, all three tasks are changes but the read is not full. Order lists
    // the waiting ids, next first, and t3 carries Position 2.
    TaskChanges all = q.Changes(first.Revision);
    EXPECT_FALSE(all.Full);
    EXPECT_EQ(ids(all.Tasks), (std::vector<std::string>{"t3:waiting", "t2:waiting", "t1:running"}));
    EXPECT_GT(all.Revision, first.Revision);
    ASSERT_TRUE(all.Order);
    EXPECT_EQ(*all.Order, (std::vector<std::string>{"t2", "t3"})) << "the waiting ones, next first";
    EXPECT_EQ(all.Tasks[0].Position, 2);

    TaskChanges none = q.Changes(all.Revision);
    EXPECT_TRUE(none.Tasks.empty());
    EXPECT_TRUE(none.Removed.empty());
    EXPECT_EQ(none.Revision, all.Revision);
    EXPECT_FALSE(none.Order) << "the order is sent again only when it changed";

    ASSERT_TRUE(q.Cancel("t3"));  // a waiting task leaves the list
    // Reading again from the same revision still reports the removal, even though the earlier read
    // from it did not.
    TaskChanges gone = q.Changes(all.Revision);
    EXPECT_TRUE(gone.Tasks.empty());
    EXPECT_EQ(gone.Removed, std::vector<std::string>{"t3"});
    ASSERT_TRUE(gone.Order);
    EXPECT_EQ(*gone.Order, std::vector<std::string>{"t2"});

    script.finish("t1");
    script.waitStarted(2);
    // t1 ended and t2 started since the last read, so both come back and nothing is removed.
    TaskChanges ended = q.Changes(gone.Revision);
    EXPECT_EQ(ids(ended.Tasks), (std::vector<std::string>{"t2:running", "t1:done"}));
    EXPECT_TRUE(ended.Removed.empty());

    EXPECT_EQ(q.ClearFinished(), 1);
    TaskChanges cleared = q.Changes(ended.Revision);
    EXPECT_EQ(cleared.Removed, std::vector<std::string>{"t1"});
    // A revision far below or above any the queue issued both give a full read.
    EXPECT_TRUE(q.Changes(ended.Revision - 1000000).Full) << "a revision older than this run's: everything";
    EXPECT_TRUE(q.Changes(cleared.Revision + 5).Full) << "a revision this queue never had";
    script.finish("t2");
    q.waitIdle();
}

// Read in pages, the changes are the same as read at once: each page holds
// at most its limit of tasks and removals, the ones changed first; the
// order of the waiting tasks comes with the last page only; a task that
// changes while the pages are read comes in a later one.
TEST(TaskQueue, ChangesReadInPagesAddUpToTheWholeAndNothingIsLost) {
    ScriptedRunner script;
    TaskQueue q(script.runner());
    // The start revision is taken before any task exists, so every later change is newer than it.
    std::uint64_t const start = q.Changes(0).Revision;
    q.AddMany(std::vector<Task>(7));
    script.waitStarted(1);
    // Cancelling two waiting tasks gives removals to the pass that reads since start. The pass
    // from 0 is full and reports none.
    ASSERT_TRUE(q.Cancel("t5"));
    ASSERT_TRUE(q.Cancel("t6"));

    for (std::uint64_t since : {std::uint64_t{0}, start}) {
        TaskChanges const whole = q.Changes(since);
        std::set<std::string> got, removed;
        std::optional<std::vector<std::string>> order;
        std::uint64_t after = 0;
        int pages = 0;
        for (bool more = true; more; ++pages) {
            ASSERT_LT(pages, 20) << "the pages never end";
            // Each page resumes after the cursor the previous page returned in Next, with a limit
            // of 2 tasks and removals together.
            TaskChanges page = q.Changes(since, after, 2);
            EXPECT_LE(page.Tasks.size() + page.Removed.size(), 2u);
            EXPECT_EQ(page.Order.has_value(), !page.More && whole.Order.has_value()) << "page " << pages;
            for (auto const& t : page.Tasks) got.insert(t.ID + ":" + std::string(stateName(t.State)));
            removed.insert(page.Removed.begin(), page.Removed.end());
            if (page.Order) order = page.Order;
            // During the pass since start, t1 ends and t2 starts after the first page. Their new
            // states must arrive in a later page.
            if (pages == 0 && since != 0) {
                // Meanwhile the running task moves on: a later page has it.
                script.finish("t1");
                script.waitStarted(2);
            }
            more = page.More;
            if (more) {
                EXPECT_GT(page.Next, after);
            }
            after = page.Next;
        }
        // Even the smaller pass has five tasks (t1 to t4 and t7). At two per page that is at least
        // three pages.
        EXPECT_GT(pages, 2);
        TaskChanges const now = q.Changes(since);
        std::set<std::string> want;
        for (auto const& t : now.Tasks) want.insert(t.ID + ":" + std::string(stateName(t.State)));
        // Besides the tasks as they are now, only the earlier states of the
        // two that moved on.
        for (auto const& id : got) {
            if (!want.contains(id)) {
                EXPECT_TRUE(id == "t1:running" || id == "t2:waiting") << id;
            }
        }
        for (auto const& id : want) EXPECT_TRUE(got.contains(id)) << id << " never came";
        EXPECT_EQ(removed, (since == 0 ? std::set<std::string>{} : std::set<std::string>{"t5", "t6"}));
        EXPECT_EQ(order, now.Order);
    }
    // Lets the remaining tasks run to the end in queue order, t2, t3, t4, t7, each awaited as the
    // next start, so the test ends idle.
    script.finish("t2");
    std::size_t started = 2;
    for (auto id : {"t3", "t4", "t7"}) {
        script.waitStarted(++started);
        script.finish(id);
    }
    q.waitIdle();
}

TEST(TaskQueue, ProgressShowsInChangesButNeverRewritesTheKeptQueue) {
    int keeps = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool reported = false, release = false;
    TaskQueue q(
        [&](TaskRun& run) -> Result<TaskDone> {
            // Fifty progress updates and then a stage change. Changes must show only the latest
            // state, and the keeper must not be called for any of them.
            for (int i = 1; i <= 50; ++i) run.update([&](Task& t) { t.Done = i; });
            run.stage("下载音频流", 0, 10);
            std::unique_lock lock(mu);
            reported = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return TaskDone{"已完成", 1, std::nullopt};
        },
        {[&](std::vector<Task> const&) { ++keeps; }, nullptr, nullptr});
    // The runner is let go however the test ends, so that a failed
    // assertion fails the test and does not hang it.
    struct Release {
        std::mutex& mu;
        std::condition_variable& cv;
        bool& release;
        // The flag is set under the mutex before notifying, so the runner's wait cannot miss it.
        // letGo is declared after q, so it is destroyed first and frees the runner before the
        // queue is torn down.
        ~Release() {
            std::lock_guard lock(mu);
            release = true;
            cv.notify_all();
        }
    } const letGo{mu, cv, release};
    // Taken before the task comes: its arrival and its progress are both
    // changes since, however fast the worker runs.
    TaskChanges const before = q.Changes(0);
    q.Add(Task{});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return reported; }));
    }
    // The count is read while the run is still parked, after its last report.
    int const keptWhileRunning = keeps;
    TaskChanges after = q.Changes(before.Revision);
    ASSERT_EQ(after.Tasks.size(), 1u);
    EXPECT_EQ(after.Tasks[0].Stage, "下载音频流");
    // Done is 0 because the stage call reset progress to 0 of 10 after the fifty updates.
    EXPECT_EQ(after.Tasks[0].Done, 0);
    EXPECT_EQ(keptWhileRunning, 2) << "added, then started; the 51 progress reports kept nothing";
}

TEST(TaskQueue, ABatchIsKeptOnceAndPartsFoundByARunWaitRightAfterIt) {
    ScriptedRunner script;
    std::vector<std::vector<std::string>> kept;
    std::mutex mu;
    TaskQueue* queue = nullptr;
    TaskQueue q(
        [&](TaskRun& run) -> Result<TaskDone> {
            // The pending first task turns itself into part P1 and queues a copy, titled P2, to
            // run right after it.
            if (run.request().Pending) {
                Task part = run.request();
                part.Pending = false;
                part.Title = "P2";
                run.update([](Task& t) {
                    t.Pending = false;
                    t.Title = "P1";
                });
                // The queued part gets the fresh id t4 and goes ahead of t2 and t3, as both the
                // kept list and the run order show.
                run.queueAfter({part});
            }
            return script.runner()(run);
        },
        {[&](std::vector<Task> const& unfinished) {
             // The keeper can run on the worker thread while the test reads kept, so both sides
             // take this mutex.
             std::lock_guard lock(mu);
             std::vector<std::string> now;
             for (auto const& t : unfinished) now.push_back(t.ID + (t.Pending ? "?" : "") + " " + t.Title);
             kept.push_back(now);
         },
         nullptr, nullptr});
    queue = &q;
    std::vector<Task> batch(3);
    for (int i = 0; i < 3; ++i) {
        batch[i].Title = "v" + std::to_string(i + 1);
        batch[i].Pending = i == 0;
    }
    auto added = q.AddMany(batch);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[2].ID, "t3");
    script.waitStarted(1);
    script.finish("t1");
    script.waitStarted(2);
    {
        std::lock_guard lock(mu);
        ASSERT_GE(kept.size(), 3u);
        EXPECT_EQ(kept[0], (std::vector<std::string>{"t1? v1", "t2 v2", "t3 v3"})) << "one keeping for the batch";
        // The run's first part, and its second right after it, numbered anew.
        EXPECT_EQ(kept[2], (std::vector<std::string>{"t1 P1", "t4 P2", "t2 v2", "t3 v3"}));
    }
    EXPECT_EQ(script.order(), (std::vector<std::string>{"t1", "t4"}));
    script.finish("t4");
    script.finish("t2");
    script.finish("t3");
    q.waitIdle();
    EXPECT_EQ(script.order(), (std::vector<std::string>{"t1", "t4", "t2", "t3"}));
    (void)queue;
}

TEST(TaskJson, AllKeysInOrderAndNoCover) {
    Task t;
    t.Cover = "http://example/cover.jpg";
    auto v = toJSON(t);
    std::vector<std::string> keys;
    // The keys are collected in the object's stored order, so the expectation checks their order
    // as well as their names. "cover" must be absent even though Cover is set.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id",        "title",       "kind",      "bvid",         "epid",    "aid",
                                        "cid",       "qn",          "qName",     "fileName",     "saveDir", "owner",
                                        "duration",  "wantDanmaku", "wantCover", "wantSubtitle", "codec",   "audio",
                                        "audioOnly", "state",       "stage",     "done",         "total",   "speed",
                                        "bytes",     "extras",      "err",       "seq",          "qnReal",
                                        "hint",      "canRetry",    "position",
                                        "upTo",      "pending",     "firstPartOnly", "naming"}));
    EXPECT_TRUE(v["naming"].is_null());
    // The seven fields of TaskNaming map in order to template, title, part, ordinal, count, date
    // and list.
    t.Naming = TaskNaming{"{ordinal} {title}", "标题", "", 3, 120, 1700000000, "收藏夹"};
    EXPECT_EQ(toJSON(t)["naming"], json::Value::parse(R"({"template":"{ordinal} {title}","title":"标题","part":"",
        "ordinal":3,"count":120,"date":1700000000,"list":"收藏夹"})"));
    // v was built before Extras was set, so its extras is null. The next serialization carries the
    // array.
    EXPECT_TRUE(v["extras"].is_null());
    t.Extras = std::vector<std::string>{"弹幕 1 KB"};
    EXPECT_EQ(toJSON(t)["extras"], json::Value::array({"弹幕 1 KB"}));
}

}  // namespace
}  // namespace vd
