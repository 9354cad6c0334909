#include "task/task.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <span>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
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
    ~TempFiles() { removeAll(); }
    void removeAll() {
        if (!video.empty()) (void)platform::removeFile(video);
        if (!audio.empty()) (void)platform::removeFile(audio);
        if (!merged.empty()) (void)platform::removeFile(merged);
        video.clear();
        audio.clear();
        merged.clear();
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

void to_json(json::Value& v, TaskState state) {
    v = stateName(state);
}

Result<void> read(json::Value const& v, TaskState& out) {
    std::string name;
    if (auto r = json::read(v, name); !r) return r;
    for (TaskState s : {TaskState::Waiting, TaskState::Running, TaskState::Done, TaskState::Error}) {
        if (stateName(s) == name) {
            out = s;
            return {};
        }
    }
    return vd::fail("未知的任务状态 \"" + name + "\"");
}

Result<void> decodeFields(json::ObjectReader& r, Task& t) {
    eachTaskField(t, [&](char const* key, auto& field, FieldSource from) {
        if (from == FieldSource::Request) r.field(key, field);
    });
    return r.field("cover", t.Cover).result();
}

json::Value toJSON(Task const& t) {
    json::Value v = json::Value::object();
    eachTaskField(t, [&](char const* key, auto const& field, FieldSource) { v[key] = json::valueOf(field); });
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
    std::string const own = claimed->first;
    bool start = false;
    {
        std::lock_guard lock(mu_);
        tmpDir_ = own;
        tmpLock_ = std::move(claimed->second);
        // Streams a restored task had begun move into this run's folder
        // before the dead runs' folders go.
        for (auto const& t : tasks_) {
            if (t->ResumeID.empty()) continue;
            std::string const from = base + "/" + textOf(pathOf(t->ResumeDir).filename()) + "/" + t->ResumeID;
            auto [video, audio] = streamFiles(t->ID);
            bool moved = platform::renameNoReplace(from + ".video.m4s", video).has_value();
            moved = platform::renameNoReplace(from + ".audio.m4s", audio).has_value() || moved;
            t->ResumeID.clear();
            t->ResumeDir = moved ? own : std::string();
            if (moved) logf("[队列] {} 将从上次留下的数据继续下载", t->Title);
        }
        if (!tasks_.empty() && !running_) {
            running_ = true;
            start = true;
        }
    }
    removeDeadRuns(base, own);
    if (start) {
        std::lock_guard lock(workerMu_);
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([this] { loop(); });
    }
    return {};
}

std::pair<std::string, std::string> taskManager::streamFiles(std::string const& id) const {
    return {tmpDir_ + "/" + id + ".video.m4s", tmpDir_ + "/" + id + ".audio.m4s"};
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
        stored->Err.clear();
        tasks_.push_back(stored);
        if (!running_) {
            running_ = true;
            start = true;
        }
        copy = *stored;
    }
    persist();
    if (start) {
        std::lock_guard lock(workerMu_);
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([this] { loop(); });
    }
    return copy;
}

namespace {

bool sameOutput(Task const& a, Task const& b) {
    return static_cast<ItemRef const&>(a) == static_cast<ItemRef const&>(b) && a.QN == b.QN && a.SaveDir == b.SaveDir &&
           a.FileName == b.FileName;
}

bool active(Task const& t) {
    return t.State == TaskState::Waiting || t.State == TaskState::Running;
}

}  // namespace

Result<Task> taskManager::Submit(Task t) {
    {
        std::lock_guard lock(mu_);
        for (auto const& q : tasks_)
            if (active(*q) && sameOutput(*q, t)) return vd::fail("已在下载队列中: " + q->Title);
    }
    return Add(std::move(t));
}

Result<void> taskManager::Cancel(std::string const& id) {
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto const& t) { return t->ID == id; });
        if (it == tasks_.end()) return vd::fail("找不到任务 " + id);
        Task& t = **it;
        if (t.State == TaskState::Waiting) {
            tasks_.erase(it);
        } else if (t.State == TaskState::Running) {
            if (runningID_ == id) cancelRunning_.store(true);
            t.Stage = "正在取消";
        } else {
            return vd::fail("任务已结束，无法取消");
        }
    }
    persist();
    return {};
}

Result<Task> taskManager::Retry(std::string const& id) {
    Task again;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto const& t) { return t->ID == id; });
        if (it == tasks_.end()) return vd::fail("找不到任务 " + id);
        if ((*it)->State != TaskState::Error) return vd::fail("只有失败或已取消的任务可以重试");
        // The same request, queued afresh.
        again = **it;
        eachTaskField(again, [](char const*, auto& field, FieldSource from) {
            if (from == FieldSource::Live) field = std::decay_t<decltype(field)>{};
        });
        again.ResumeDir.clear();
        again.ResumeID.clear();
    }
    return Submit(std::move(again));
}

Result<void> taskManager::Remove(std::string const& id) {
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto const& t) { return t->ID == id; });
        if (it == tasks_.end()) return vd::fail("找不到任务 " + id);
        if ((*it)->State == TaskState::Running) return vd::fail("任务正在下载，请先取消");
        tasks_.erase(it);
    }
    persist();
    return {};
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
    bool const cancelled = runningID_ == t.ID && cancelRunning_.load();
    t.Stage = cancelled ? cancelledText : "失败";
    t.Err = cancelled ? cancelledText : err.text();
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
            std::unique_lock lock(mu_);
            for (auto const& t : tasks_) {
                if (t->State == TaskState::Waiting) {
                    next = t;
                    break;
                }
            }
            if (!next) {
                int const saved = std::exchange(saved_, 0);
                int const failed = std::exchange(failed_, 0);
                running_ = false;
                idle_.notify_all();
                lock.unlock();
                if (deps_.finished && saved + failed > 0) deps_.finished(saved, failed);
                return;
            }
            next->State = TaskState::Running;
            runningID_ = next->ID;
            cancelRunning_.store(false);
        }
        persist();
        runner_(*this, next);
        {
            std::lock_guard lock(mu_);
            runningID_.clear();
            if (next->State == TaskState::Done)
                ++saved_;
            else if (next->State == TaskState::Error && next->Err != cancelledText)
                ++failed_;
        }
        persist();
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
    Request request = svc.requestOptions(referer);
    request.cancel = &cancelRunning_;

    auto data = svc.fetchPlayurlRaw(t.Kind, t.AID, t.CID, t.EPID, 127, referer, request.cancel);
    if (isCancelled(request)) return fail(t, Error(cancelledText));
    if (!data) return fail(t, data.error());
    logf("[取流] kind={} ep={} cid={} 请求档位={} 试看={} 有dash={}", kindName(t.Kind), t.EPID, t.CID, t.QN,
         data->IsPreview, data->Dash.has_value());

    auto streams = chooseStreams(t.QN, *data);
    if (!streams) return fail(t, streams.error());
    update(t, [&](Task& x) { x.QnReal = streams->QN; });

    std::string const planned = textOf(pathOf(t.SaveDir) / pathOf(t.FileName));
    if (auto rec = library.lookup(planned); rec && rec->QN == streams->QN && sameSource(*rec, t)) {
        if (auto found = platform::statPath(planned); found && found->isRegular) {
            auto const size = found->size;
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

    TempFiles temp;
    bool resume = false;
    {
        std::lock_guard lock(mu_);
        std::tie(temp.video, temp.audio) = streamFiles(t.ID);
        resume = !t.ResumeDir.empty();
    }

    setStage(t, "下载视频流", 0, streams->VideoLen);
    auto video = downloadWithRetry(svc.net(), streams->VideoURLs, temp.video, request, progressFn(tp), *env_, resume);
    if (!video) return fail(t, Error("下载视频流失败", video.error()));

    setStage(t, "下载音频流", 0, streams->AudioLen > 0 ? streams->AudioLen : *video / 10);
    auto audio = downloadWithRetry(svc.net(), streams->AudioURLs, temp.audio, request, progressFn(tp), *env_, resume);
    if (!audio) return fail(t, Error("下载音频流失败", audio.error()));

    if (isCancelled(request)) return fail(t, Error(cancelledText));
    setStage(t, "合并音视频", 0, 0);
    if (auto made = platform::makeDirs(t.SaveDir); !made) return fail(t, Error("创建目录失败", made.error()));
    // The merge writes under a temporary name in the target folder; the
    // final name appears only once the file is complete and on the disk, so
    // a crash or a full disk never leaves a short file that looks finished.
    std::string output = uniquePath(t.SaveDir, t.FileName);
    removeStaleParts(output);
    temp.merged = partNameFor(output);
    if (auto merged = mux::MergeFragmented(pathOf(temp.video), pathOf(temp.audio), pathOf(temp.merged)); !merged)
        return fail(t, Error("合并失败", merged.error()));
    if (isCancelled(request)) return fail(t, Error(cancelledText));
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
    // Gone before the task is seen finished: nothing of it stays behind.
    temp.removeAll();
    if (std::string name = textOf(pathOf(output).filename()); name != t.FileName)
        update(t, [&](Task& x) { x.FileName = name; });
    auto const fileSize = static_cast<std::int64_t>(size->size);
    setStage(t, "抓取附加内容", fileSize, fileSize);

    std::string stem = output;
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > stem.find_last_of("/\\")) stem.resize(dot);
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

void removeStaleParts(std::string const& path) {
    fs::path const p(path);
    std::string const prefix = p.filename().string() + ".part-";
    auto entries = platform::listDir(p.parent_path().string());
    if (!entries) return;
    for (auto const& e : *entries) {
        std::string_view name = e.name;
        if (!e.info.isRegular || !name.starts_with(prefix) || name.size() != prefix.size() + 8 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos)
            continue;
        std::string const stale = (p.parent_path() / e.name).string();
        if (auto removed = platform::removeUnlessInUse(stale); removed && *removed)
            logf("已删除上次中断留下的临时文件: {}", stale);
    }
}

std::string uniquePath(std::string const& dir, std::string const& name) {
    // Only a confirmed absence makes a name free.
    auto taken = [](fs::path const& p) { return !platform::nameFree(textOf(p)); };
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
        return pathOf(dir) / pathOf(s + numbering + ext);
    };
    fs::path first = named("");
    if (!taken(first)) return textOf(first);
    for (int n = 2; n <= 999; ++n) {
        fs::path p = named(" (" + std::to_string(n) + ")");
        if (!taken(p)) return textOf(p);
    }
    return textOf(named(" (" + std::to_string(unixNow()) + ")"));
}

}  // namespace vd

namespace vd {
namespace {

// One task as the queue file keeps it: the request, where its file goes and
// where its stream files were.
struct StoredTask : Task {
    std::string Streams;
};

template <typename S, typename F>
void eachStoredField(S& s, F&& f) {
    eachTaskField(s, [&](char const* key, auto& field, FieldSource from) {
        if (from != FieldSource::Live) f(key, field);
    });
    f("cover", s.Cover);
    f("streams", s.Streams);
}

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, StoredTask& s) {
    eachStoredField(s, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

// The file is the user's, but what it names is written to: only names the
// program itself would have stored pass.
bool plausible(StoredTask const& s) {
    auto plainName = [](std::string const& n) {
        return !n.empty() && n != "." && n != ".." &&
               n.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    };
    bool const idOk = s.ID.size() > 1 && s.ID[0] == 't' &&
                      s.ID.find_first_not_of("0123456789", 1) == std::string::npos && s.ID.size() < 12;
    std::string const runs = s.Streams.empty() ? std::string() : textOf(pathOf(s.Streams).filename());
    return idOk && plainName(s.FileName) && s.FileName.ends_with(videoExtension) && s.SaveDir.size() > 1 &&
           pathOf(s.SaveDir).is_absolute() && s.SaveDir.find('\0') == std::string::npos &&
           (runs.empty() || (plainName(runs) && runs.starts_with(runPrefix))) && s.AID != 0 && s.CID != 0;
}

constexpr size_t queueFileMaxBytes = 16u << 20;

}  // namespace

std::string queuePath(std::string_view configDir) {
    return normalText(textOf(pathOf(configDir) / "queue.json"));
}

void taskManager::persist() {
    std::lock_guard store(storeMu_);
    std::string path;
    json::Value list = json::Value::array();
    {
        std::lock_guard lock(mu_);
        path = storePath_;
        if (path.empty()) return;
        for (auto const& t : tasks_) {
            if (!active(*t)) continue;
            StoredTask s;
            static_cast<Task&>(s) = *t;
            s.Streams = tmpDir_;
            json::Value v = json::Value::object();
            eachStoredField(s, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
            list.push_back(std::move(v));
        }
    }
    std::string const text = json::encode(list, 1);
    if (auto dir = textOf(pathOf(path).parent_path()); !dir.empty()) (void)platform::makeDirs(dir);
    if (auto written = platform::writeFileReplacing(
            path, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()), 0600);
        !written)
        logf("[队列] 无法保存下载队列 {}: {}", path, written.error().text());
}

void taskManager::restore(std::string path) {
    std::vector<StoredTask> stored;
    if (auto st = platform::statPath(path, false); st) {
        auto data = st->isRegular && st->size <= queueFileMaxBytes
                        ? platform::readFile(path)
                        : Result<std::string>(vd::fail("不是普通文件或过大"));
        Result<std::vector<StoredTask>> decoded =
            data ? json::decodeWhole<std::vector<StoredTask>>(*data) : tl::unexpected(data.error());
        size_t dropped = 0;
        if (decoded) {
            for (auto& s : *decoded) {
                if (plausible(s))
                    stored.push_back(std::move(s));
                else
                    ++dropped;
            }
        }
        if (!decoded || dropped > 0) {
            std::string const aside =
                path + ".damaged-" + fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
            auto kept = platform::renameNoReplace(path, aside);
            logf("[队列] 下载队列文件 {} 已损坏（{}），{}", path,
                 decoded ? fmt::format("{} 条记录无法使用", dropped) : decoded.error().text(),
                 kept ? "已另存为 " + aside : "另存失败: " + kept.error().text());
        }
    }
    {
        std::lock_guard lock(mu_);
        storePath_ = path;
        for (auto& s : stored) {
            auto t = std::make_shared<Task>(static_cast<Task const&>(s));
            t->Seq = ++seq_;
            t->ID = "t" + std::to_string(t->Seq);
            t->State = TaskState::Waiting;
            t->Stage = "排队中";
            t->ResumeDir = s.Streams;
            t->ResumeID = s.Streams.empty() ? std::string() : s.ID;
            tasks_.push_back(std::move(t));
        }
    }
    if (!stored.empty()) logf("[队列] 恢复了上次未完成的 {} 个任务", stored.size());
}

}  // namespace vd
