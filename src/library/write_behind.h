// Finishing a download without waiting for the disk. A finished file gets
// its final name once it is written whole, and the task is done; putting
// its bytes on the disk (which takes seconds for a large video) happens
// afterwards on a thread of its own, with the other slow tidying that
// follows a download (the index's file, removing stream files). What a power
// loss can still cut short is noted first in a small journal that reaches
// the disk before the file gets its name; a note left at start-up names a
// file to check.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vd {

// A file whose bytes may not be on the disk yet, and what it must hold.
struct Unflushed {
    std::string Path;
    std::int64_t Size = 0;  // bytes
    bool Media = false;     // a merged video: whole boxes up to its last byte
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, Unflushed& u);

// "unflushed.json" in the configuration folder `configDir`.
[[nodiscard]] std::string unflushedPath(std::string_view configDir);

class WriteBehind {
public:
    // `journal` empty: nothing is noted (tests of other parts).
    explicit WriteBehind(std::string journal = {});
    // Waits for the jobs handed over.
    ~WriteBehind();
    WriteBehind(WriteBehind const&) = delete;
    WriteBehind& operator=(WriteBehind const&) = delete;

    // The notes an earlier run left: files it finished but did not see on
    // the disk. Read once; later calls give nothing.
    [[nodiscard]] std::vector<Unflushed> leftOver();
    // Notes `file` before it gets its final name; the note is on the disk
    // when this returns.
    [[nodiscard]] Result<void> note(Unflushed file);
    // Forgets the note of `path` (a file that did not get its name, or one
    // found whole).
    void forget(std::string const& path);
    // Puts the noted files on the disk in the background, then forgets them.
    void flushLater(std::vector<std::string> paths);
    // Runs `job` in the background, after the jobs handed over before it.
    void later(std::function<void()> job);
    // Blocks until every job handed over so far has run.
    void drain();

private:
    void run();
    [[nodiscard]] Result<void> writeJournal(bool sync);

    std::string const journal_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Unflushed> notes_;
    bool leftOverRead_ = false;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::mutex journalMu_;  // one write of the journal at a time
    std::thread worker_;
};

}  // namespace vd
