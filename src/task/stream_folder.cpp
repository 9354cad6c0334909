#include "task/stream_folder.h"

#include "common/paths.h"

namespace vd {

Result<void> StreamFolder::claim(std::string base) {
    if (base.empty()) {
        std::string cache = platform::userCacheDir();
        if (cache.empty()) return fail("找不到本用户的缓存目录");
        if (auto made = platform::makeDirs(cache); !made) return made;
        base = cache + "/vidarium";
    }
    // Private: stream files are the user's downloads, and nobody else may
    // plant names in the folder they are written to.
    if (auto made = platform::makePrivateDir(base); !made) return made;
    // The lock file is taken first, so that a starting instance never has
    // its folder removed as left over.
    std::string const id = std::string(runFolderPrefix) + std::to_string(platform::processId());
    for (int n = 0; n < 100; ++n) {
        std::string const dir = base + "/" + (n == 0 ? id : id + "-" + std::to_string(n));
        auto lock = platform::LockFile::acquire(dir + ".lock");
        if (!lock) continue;
        // Ours now; whatever a dead run of the same id left there goes.
        platform::removeTree(dir);
        if (auto made = platform::makePrivateDir(dir); !made) return made;
        std::lock_guard guard(mu_);
        base_ = base;
        dir_ = dir;
        lock_ = std::move(*lock);
        return {};
    }
    return fail("无法在 " + base + " 下建立临时目录");
}

std::string StreamFolder::dir() const {
    std::lock_guard lock(mu_);
    return dir_;
}

std::pair<std::string, std::string> StreamFolder::files(std::string const& id) const {
    std::string const d = dir();
    return {d + "/" + id + ".video.m4s", d + "/" + id + ".audio.m4s"};
}

bool StreamFolder::adopt(std::string const& earlier, std::string const& oldID, std::string const& id) {
    std::string const name = textOf(pathOf(earlier).filename());
    std::string base;
    {
        std::lock_guard lock(mu_);
        base = base_;
    }
    if (base.empty() || !name.starts_with(runFolderPrefix)) return false;
    std::string const from = base + "/" + name + "/" + oldID;
    auto [video, audio] = files(id);
    bool moved = platform::renameNoReplace(from + ".video.m4s", video).has_value();
    moved = platform::renameNoReplace(from + ".audio.m4s", audio).has_value() || moved;
    return moved;
}

void StreamFolder::removeDeadRuns() const {
    std::string base, own;
    {
        std::lock_guard lock(mu_);
        base = base_;
        own = dir_;
    }
    if (base.empty()) return;
    auto entries = platform::listDir(base);
    if (!entries) return;
    for (auto const& e : *entries) {
        std::string name = e.name;
        if (!name.starts_with(runFolderPrefix)) continue;
        if (name.ends_with(".lock")) name.resize(name.size() - 5);
        std::string const dir = base + "/" + name;
        if (dir == own) continue;
        auto lock = platform::LockFile::acquire(dir + ".lock");
        if (!lock) continue;  // a running instance
        platform::removeTree(dir);
        (void)platform::removeFile(dir + ".lock");
    }
}

}  // namespace vd
