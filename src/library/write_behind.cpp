/*
 * Keeps a record of finished files that are not yet synced to disk, so a later start can check
 * them, and syncs them on one worker thread. `note` adds a file to the journal and waits for that
 * write to reach the disk. `flushLater` queues a job on the worker that syncs each path and, on
 * success, calls `forget`, which rewrites the journal without waiting. `leftOver` reads a previous
 * run's journal once. `notes_` and the job queue are shared under `mu_`, and journal writes are
 * serialized by `journalMu_`.
 */
#include "library/write_behind.h"

#include <algorithm>
#include <span>

#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace vd {
namespace {

// One list of keys serves both decoding and encoding, so the journal's reader and writer stay in
// step.
template <typename U, typename F>
void eachUnflushedField(U& u, F&& f) {
    f("path", u.Path);
    f("size", u.Size);
    f("media", u.Media);
}

// 4 << 20 is 4,194,304 bytes; `leftOver` ignores a larger journal.
constexpr std::size_t journalMaxBytes = 4u << 20;

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, Unflushed& u) {
    eachUnflushedField(u, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

std::string unflushedPath(std::string_view configDir) {
    return joinPath(configDir, "unflushed.json");
}

WriteBehind::WriteBehind(std::string journal) : journal_(std::move(journal)) {
    worker_ = std::thread([this] { run(); });
}

// Draining first lets queued flushes finish before the worker is told to stop.
WriteBehind::~WriteBehind() {
    drain();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

std::vector<Unflushed> WriteBehind::leftOver() {
    std::lock_guard lock(mu_);
    // Only the first call reads the journal; later calls get an empty list.
    if (leftOverRead_ || journal_.empty()) return {};
    leftOverRead_ = true;
    auto st = platform::statPath(journal_, false);
    if (!st || !st->isRegular || st->size > journalMaxBytes) return {};
    auto data = platform::readFile(journal_);
    if (!data) return {};
    auto decoded = json::decodeWhole<std::vector<Unflushed>>(stripBOM(*data));
    if (!decoded) {
        logf("未落盘文件记录 {} 无法读取（{}），忽略", journal_, decoded.error().text());
        return {};
    }
    // Checked and then forgotten by the caller: until then they stay noted.
    std::erase_if(*decoded, [](Unflushed const& u) { return u.Path.empty() || !pathOf(u.Path).is_absolute(); });
    // Kept as notes so the next journal write still lists them until the caller forgets each one.
    notes_.insert(notes_.end(), decoded->begin(), decoded->end());
    return *decoded;
}

Result<void> WriteBehind::note(Unflushed file) {
    if (journal_.empty()) return {};
    {
        std::lock_guard lock(mu_);
        // A repeated path replaces its earlier note, keeping one note per path.
        std::erase_if(notes_, [&](Unflushed const& u) { return u.Path == file.Path; });
        notes_.push_back(std::move(file));
    }
    // The one wait for the disk a finish makes: a few bytes.
    return writeJournal(true);
}

Result<void> WriteBehind::writeJournal(bool sync) {
    // Holding this lock while taking the snapshot means each later write carries a later snapshot,
    // so an older list never replaces a newer one.
    std::lock_guard order(journalMu_);
    std::vector<Unflushed> notes;
    {
        std::lock_guard lock(mu_);
        notes = notes_;
    }
    // With nothing unflushed, the journal file is removed rather than written empty.
    if (notes.empty()) return platform::removeFile(journal_);
    json::Value list = json::Value::array();
    for (auto const& u : notes) {
        json::Value v = json::Value::object();
        eachUnflushedField(u, [&](char const* key, auto const& field) { v[key] = field; });
        list.push_back(std::move(v));
    }
    std::string const text = json::encode(list, 1);
    return platform::writeFileReplacing(
        journal_, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()), 0600, sync);
}

void WriteBehind::forget(std::string const& path) {
    if (journal_.empty()) return;
    {
        std::lock_guard lock(mu_);
        auto before = notes_.size();
        std::erase_if(notes_, [&](Unflushed const& u) { return u.Path == path; });
        if (notes_.size() == before) return;
    }
    // A note that outlives its file's flush only costs a check at the next
    // start: no need to wait for this write.
    if (auto w = writeJournal(false); !w) logf("无法更新未落盘文件记录 {}: {}", journal_, w.error().text());
}

void WriteBehind::flushLater(std::vector<std::string> paths) {
    later([this, paths = std::move(paths)] {
        for (auto const& path : paths) {
            // A failed sync leaves the note in place, so the next start checks that file.
            if (auto synced = platform::syncFile(path); !synced)
                logf("无法把 {} 写入磁盘: {}", path, synced.error().text());
            else
                forget(path);
        }
    });
}

void WriteBehind::later(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void WriteBehind::drain() {
    std::unique_lock lock(mu_);
    // `busy_` covers a job already taken off the queue but still running.
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void WriteBehind::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Returns only once the queue is empty, so stopping still runs every queued job.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // Unlocked while the job runs, because jobs call `forget`, which takes `mu_`.
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace vd
