// Where a run of the program downloads streams: a folder of its own under
// the user's cache folder, marked in use by a lock while the program runs,
// so that a later start knows which folders dead runs left behind.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/platform.h"

namespace vd {

// Run folders are named "run-<process id>" (then "-1", "-2"…).
inline constexpr std::string_view runFolderPrefix = "run-";

class StreamFolder {
public:
    // Claims a folder of this run's own under `base` (empty: the user's
    // cache folder + "vidarium"), which only this user may enter. Folders of
    // other running instances are not touched.
    [[nodiscard]] Result<void> claim(std::string base = {});
    // The folder; empty before claim().
    [[nodiscard]] std::string dir() const;
    // The video and audio stream files of task `id`.
    [[nodiscard]] std::pair<std::string, std::string> files(std::string const& id) const;
    // Moves the stream files task `oldID` left in the folder `earlier` of a
    // former run (only its last name counts: a run folder beside this one)
    // to this folder, for task `id`. True when any was there to move.
    bool adopt(std::string const& earlier, std::string const& oldID, std::string const& id);
    // Removes the folders of runs that no longer hold their lock.
    void removeDeadRuns() const;

private:
    mutable std::mutex mu_;
    std::string base_;
    std::string dir_;
    platform::LockFile lock_;
};

}  // namespace vd
