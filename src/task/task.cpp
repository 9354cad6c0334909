#include "task/task.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "common/log.h"
#include "library/library.h"
#include "mux/mux.h"
#include "platform/platform.h"
#include "service/service.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

constexpr char skipNotice[] = "目录里已经有这条视频（同来源、同画质），没有重复下载";

bool sameSource(LibMeta const& rec, Task const& t) {
    return (!t.BVID.empty() && t.BVID == rec.BVID) || (t.EPID != 0 && t.EPID == rec.EPID);
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Removes the stream files on every way out of a run once they are named.
struct TempFiles {
    std::string video;
    std::string audio;
    std::string merged;  // the output under its temporary name, until renamed
    ~TempFiles() {
        (void)platform::removeFile(video);
        (void)platform::removeFile(audio);
        if (!merged.empty()) (void)platform::removeFile(merged);
    }
};

constexpr std::string_view runPrefix = "run-";

// Claims a folder of its own under `base`: the lock file is taken first, so
// a starting instance never has its folder removed as left over.
Result<std::pair<std::string, platform::LockFile>> claimRunDir(std::string const& base) {
    std::string const id = std::string(runPrefix) + std::to_string(platform::processId());
    for (int n = 0; n < 100; ++n) {
        std::string name = n == 0 ? id : id + "-" + std::to_string(n);
        std::string dir = base + "/" + name;
        auto lock = platform::LockFile::acquire(dir + ".lock");
        if (!lock) continue;
        // Ours now; whatever a dead run of the same id left there goes.
        platform::removeTree(dir);
        if (auto made = platform::makePrivateDir(dir); !made) return tl::unexpected(made.error());
        return std::pair{dir, std::move(*lock)};
    }
    return vd::fail("无法在 " + base + " 下建立临时目录");
}

// Removes the folders of runs that no longer hold their lock.
void removeDeadRuns(std::string const& base, std::string const& own) {
    auto entries = platform::listDir(base);
    if (!entries) return;
    for (auto const& e : *entries) {
        std::string name = e.name;
        if (name.rfind(runPrefix, 0) != 0) continue;
        if (name.ends_with(".lock")) name.resize(name.size() - 5);
        std::string dir = base + "/" + name;
        if (dir == own) continue;
        auto lock = platform::LockFile::acquire(dir + ".lock");
        if (!lock) continue;  // a running instance
        platform::removeTree(dir);
        (void)platform::removeFile(dir + ".lock");
    }
}

}  // namespace

std::string_view stateName(TaskState state) {
    switch (state) {
        case TaskState::Waiting:
            return "waiting";
        case TaskState::Running:
            return "running";
        case TaskState::Done:
            return "done";
        case TaskState::Error:
            break;
    }
    return "error";
}

Result<void> decodeFields(json::ObjectReader& r, TaskRequest& req) {
    eachRequestField(req, [&](char const* key, auto& field) { r.field(key, field); });
    return r.field("cover", req.Cover).result();
}

json::Value toJSON(Task const& t) {
    json::Value v = json::Value::object();
    v["id"] = t.ID;
    eachRequestField(t, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
    v["fileName"] = t.FileName;
    v["saveDir"] = t.SaveDir;
    v["state"] = stateName(t.State);
    v["stage"] = t.Stage;
    v["done"] = t.Done;
    v["total"] = t.Total;
    v["speed"] = t.Speed;
    v["bytes"] = t.Bytes;
    v["extras"] = t.Extras ? json::Value(*t.Extras) : json::Value(nullptr);
    v["err"] = t.Err;
    v["seq"] = t.Seq;
    v["qnReal"] = t.QnReal;
    return v;
}

taskManager::taskManager(TaskDeps deps, Runner runner, DownloadEnv const* env)
    : runner_(runner ? std::move(runner) : [](taskManager& m, std::shared_ptr<Task> const& t) { m.run(t); }),
      env_(env ? env : &defaultDownloadEnv()),
      deps_(deps) {}

taskManager::~taskManager() {
    std::lock_guard lock(workerMu_);
    if (worker_.joinable()) worker_.join();
}

Result<void> taskManager::init(std::string base) {
    if (base.empty()) {
        std::string cache = platform::userCacheDir();
        if (cache.empty()) return vd::fail("找不到本用户的缓存目录");
        if (auto made = platform::makeDirs(cache); !made) return made;
        base = cache + "/vidarium";
    }
    // Private: stream files are the user's downloads, and nobody else may
    // plant names in the folder they are written to.
    if (auto made = platform::makePrivateDir(base); !made) return made;
    auto claimed = claimRunDir(base);
    if (!claimed) return tl::unexpected(claimed.error());
    removeDeadRuns(base, claimed->first);
    std::lock_guard lock(mu_);
    tmpDir_ = claimed->first;
    tmpLock_ = std::move(claimed->second);
    return {};
}

std::string taskManager::tmpDir() const {
    std::lock_guard lock(mu_);
    return tmpDir_;
}

Task taskManager::Add(Task t) {
    auto stored = std::make_shared<Task>(std::move(t));
    bool start = false;
    Task copy;
    {
        std::lock_guard lock(mu_);
        stored->Seq = ++seq_;
        stored->ID = "t" + std::to_string(stored->Seq);
        stored->State = TaskState::Waiting;
        stored->Stage = "排队中";
        tasks_.push_back(stored);
        if (!running_) {
            running_ = true;
            start = true;
        }
        copy = *stored;
    }
    if (start) {
        std::lock_guard lock(workerMu_);
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([this] { loop(); });
    }
    return copy;
}

std::vector<Task> taskManager::List() const {
    std::vector<Task> out;
    {
        std::lock_guard lock(mu_);
        out.reserve(tasks_.size());
        for (auto const& t : tasks_) out.push_back(*t);
    }
    std::stable_sort(out.begin(), out.end(), [](Task const& a, Task const& b) { return a.Seq > b.Seq; });
    return out;
}

int taskManager::ClearFinished() {
    std::lock_guard lock(mu_);
    auto before = tasks_.size();
    std::erase_if(tasks_, [](auto const& t) { return t->State == TaskState::Done || t->State == TaskState::Error; });
    return static_cast<int>(before - tasks_.size());
}

void taskManager::setStage(Task& t, std::string const& stage, std::int64_t done, std::int64_t total) {
    std::lock_guard lock(mu_);
    t.Stage = stage;
    t.Done = done;
    t.Total = total;
}

void taskManager::fail(Task& t, Error const& err) {
    std::lock_guard lock(mu_);
    t.State = TaskState::Error;
    t.Stage = "失败";
    t.Err = err.text();
}

void taskManager::update(Task& t, std::function<void(Task&)> const& change) {
    std::lock_guard lock(mu_);
    change(t);
}

ProgressFn taskManager::progressFn(std::shared_ptr<Task> const& t, Clock now) {
    if (!now) now = [] { return std::chrono::steady_clock::now(); };
    struct Sample {
        std::int64_t bytes = 0;
        std::chrono::steady_clock::time_point at;
    };
    auto last = std::make_shared<Sample>(Sample{0, now()});
    return [this, t, now, last](std::int64_t n) {
        auto at = now();
        std::optional<std::string> speed;
        if (n < last->bytes) {
            *last = {n, at};
        } else if (at - last->at >= std::chrono::milliseconds(500)) {
            double seconds = std::chrono::duration<double>(at - last->at).count();
            speed = humanSpeed(static_cast<double>(n - last->bytes) / seconds);
            *last = {n, at};
        }
        std::lock_guard lock(mu_);
        if (speed) t->Speed = *speed;
        t->Done = n;
    };
}

void taskManager::loop() {
    for (;;) {
        std::shared_ptr<Task> next;
        {
            std::lock_guard lock(mu_);
            for (auto const& t : tasks_) {
                if (t->State == TaskState::Waiting) {
                    next = t;
                    break;
                }
            }
            if (!next) {
                running_ = false;
                idle_.notify_all();
                return;
            }
            next->State = TaskState::Running;
        }
        runner_(*this, next);
    }
}

void taskManager::waitIdle() const {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !running_; });
}

void taskManager::run(std::shared_ptr<Task> const& tp) {
    Task& t = *tp;
    if (!deps_.service || !deps_.library) return fail(t, Error("没有服务客户端或媒体库"));
    ServiceClient const& svc = *deps_.service;
    LibraryIndex& library = *deps_.library;
    std::string const referer = refererFor(svc, t);
    Request const request = svc.requestOptions(referer);

    auto data = svc.fetchPlayurlRaw(t.Kind, t.AID, t.CID, t.EPID, 127, referer);
    if (!data) return fail(t, data.error());
    logf("[取流] kind={} ep={} cid={} 请求档位={} 试看={} 有dash={}", kindName(t.Kind), t.EPID, t.CID, t.QN,
         data->IsPreview, data->Dash.has_value());

    auto streams = chooseStreams(t.QN, *data);
    if (!streams) return fail(t, streams.error());
    update(t, [&](Task& x) { x.QnReal = streams->QN; });

    std::string const planned = (fs::path(t.SaveDir) / t.FileName).string();
    if (auto rec = library.lookup(planned); rec && rec->QN == streams->QN && sameSource(*rec, t)) {
        std::error_code ec;
        auto size = fs::file_size(planned, ec);
        if (!ec) {
            update(t, [&](Task& x) {
                x.State = TaskState::Done;
                x.Stage = "已存在，跳过";
                x.Bytes = x.Done = x.Total = static_cast<std::int64_t>(size);
                x.Speed.clear();
                x.Extras = std::vector<std::string>{skipNotice};
            });
            return;
        }
    }

    TempFiles temp{(fs::path(tmpDir()) / (t.ID + ".video.m4s")).string(),
                   (fs::path(tmpDir()) / (t.ID + ".audio.m4s")).string()};

    setStage(t, "下载视频流", 0, streams->VideoLen);
    auto video = downloadWithRetry(svc.net(), streams->VideoURLs, temp.video, request, progressFn(tp), *env_);
    if (!video) return fail(t, Error("下载视频流失败", video.error()));

    setStage(t, "下载音频流", 0, streams->AudioLen > 0 ? streams->AudioLen : *video / 10);
    auto audio = downloadWithRetry(svc.net(), streams->AudioURLs, temp.audio, request, progressFn(tp), *env_);
    if (!audio) return fail(t, Error("下载音频流失败", audio.error()));

    setStage(t, "合并音视频", 0, 0);
    if (auto made = platform::makeDirs(t.SaveDir); !made) return fail(t, Error("创建目录失败", made.error()));
    // The merge writes under a temporary name in the target folder; the
    // final name appears only once the file is complete and on the disk, so
    // a crash or a full disk never leaves a short file that looks finished.
    std::string output = uniquePath(t.SaveDir, t.FileName);
    temp.merged = partNameFor(output);
    if (auto merged = mux::MergeFragmented(temp.video, temp.audio, temp.merged); !merged)
        return fail(t, Error("合并失败", merged.error()));
    auto size = platform::statPath(temp.merged, false);
    if (!size) return fail(t, Error("stat " + temp.merged + ": 文件不见了"));
    // Another instance may have taken the name meanwhile: take the next one.
    for (int attempt = 0;; ++attempt) {
        auto renamed = platform::renameNoReplace(temp.merged, output);
        if (renamed) break;
        if (attempt >= 20 || platform::nameFree(output)) return fail(t, Error("合并失败", renamed.error()));
        output = uniquePath(t.SaveDir, t.FileName);
    }
    temp.merged.clear();
    if (std::string name = fs::path(output).filename().string(); name != t.FileName)
        update(t, [&](Task& x) { x.FileName = name; });
    auto const fileSize = static_cast<std::int64_t>(size->size);
    setStage(t, "抓取附加内容", fileSize, fileSize);

    std::string stem = output;
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > stem.rfind('/')) stem.resize(dot);
    auto extras = downloadExtras(svc, stem, t.CID, t.Cover, t.WantDanmaku, t.WantCover, *env_);

    LibMeta meta;
    static_cast<ItemRef&>(meta) = t;
    meta.Title = t.Title;
    meta.Owner = t.Owner;
    meta.Duration = t.Duration;
    update(t, [&](Task& x) { meta.QN = x.QnReal; });
    meta.SavedAt = unixNow();
    library.record(output, meta);

    update(t, [&](Task& x) {
        x.State = TaskState::Done;
        x.Stage = "已完成";
        x.Done = x.Total = x.Bytes = fileSize;
        x.Speed.clear();
        x.Extras = std::move(extras);
    });
}

std::string refererFor(ServiceClient const& svc, Task const& t) {
    if (t.Kind == ItemKind::Bangumi) return svc.episodePageURL(t.EPID);
    return svc.videoPageURL(t.BVID);
}

std::string partNameFor(std::string const& path) {
    std::uint32_t n = std::random_device{}();
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", n);
    return path + ".part-" + hex;
}

std::string uniquePath(std::string const& dir, std::string const& name) {
    // Only a confirmed absence makes a name free.
    auto taken = [](fs::path const& p) { return !platform::nameFree(p.string()); };
    size_t sep = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    std::string stem = name;
    std::string ext;
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // stem + numbering + ext, with the stem cut to whole characters where the
    // name and a temporary suffix after it would pass the name limit. Names
    // from outputFor leave room for every numbering; only longer ones are cut.
    auto named = [&](std::string const& numbering) {
        size_t fixed = numbering.size() + ext.size() + tempSuffixMaxBytes;
        std::string s = stem;
        if (fixed < nameMaxBytes && s.size() + fixed > nameMaxBytes) {
            s.resize(nameMaxBytes - fixed);
            // A character the cut went through goes whole.
            size_t lead = s.size();
            while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
            if (lead > 0) {
                auto c = static_cast<unsigned char>(s[lead - 1]);
                size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (s.size() - (lead - 1) < len) s.resize(lead - 1);
            }
        }
        return fs::path(dir) / (s + numbering + ext);
    };
    fs::path first = named("");
    if (!taken(first)) return first.string();
    for (int n = 2; n <= 999; ++n) {
        fs::path p = named(" (" + std::to_string(n) + ")");
        if (!taken(p)) return p.string();
    }
    return named(" (" + std::to_string(unixNow()) + ")").string();
}

}  // namespace vd
