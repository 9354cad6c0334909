// The kept queue: the waiting, running and paused tasks in "queue.json" in the
// configuration folder, each with the stream folder its run wrote to, so
// that the next start takes them back and continues their streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "task/task.h"

namespace vd {

// One task as the file keeps it: the request, where its file goes and where
// its stream files were.
struct KeptTask : Task {
    std::string Streams;
    bool Paused = false;  // held by the user; comes back held
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, KeptTask& s);

[[nodiscard]] std::string queuePath(std::string_view configDir);

class QueueStore {
public:
    explicit QueueStore(std::string path) : path_(std::move(path)) {}

    [[nodiscard]] std::string const& path() const { return path_; }

    // The tasks the file keeps. The file is the user's, but what it names is
    // written to: only records the program itself would have written are
    // taken. A file that is not a list of tasks, or holds any other record,
    // is moved aside ("<path>.damaged-<time>") and logged; the usable
    // records of it are still taken.
    [[nodiscard]] std::vector<KeptTask> load() const;
    // Replaces the file with `tasks`, each kept with the stream folder
    // `streams`; a failed write is logged, the next one tries again.
    void save(std::vector<Task> const& tasks, std::string const& streams) const;

private:
    std::string path_;
};

}  // namespace vd
