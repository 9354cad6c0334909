#include "task/pipeline.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "library/library.h"
#include "library/names.h"
#include "library/write_behind.h"
#include "mux/mux.h"
#include "platform/platform.h"
#include "task/stream_folder.h"

namespace vd {
namespace {

constexpr char skipNotice[] = "目录里已经有这条视频（同来源、同画质），没有重复下载";

// What the side files and the tags of the task's file are made of.
SideItem sideItemOf(Task const& t, Streams const& streams) {
    SideItem item;
    static_cast<ItemRef&>(item) = t;
    item.Title = t.Title;
    item.Owner = t.Owner;
    item.Cover = t.Cover;
    item.Description = t.Description;
    item.PubDate = t.PubDate;
    item.Seconds = static_cast<double>(t.Duration);
    item.Width = streams.Width;
    item.Height = streams.Height;
    return item;
}

bool sameSource(LibMeta const& rec, Task const& t) {
    return (!t.BVID.empty() && t.BVID == rec.BVID) || (t.EPID != 0 && t.EPID == rec.EPID);
}

// Calls `tick` about every half second on a thread of its own, and once
// more as it ends.
class Ticking {
public:
    explicit Ticking(std::function<void()> tick) : tick_(std::move(tick)), thread_([this] { loop(); }) {}
    ~Ticking() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        tick_();
    }
    Ticking(Ticking const&) = delete;
    Ticking& operator=(Ticking const&) = delete;

private:
    void loop() {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
            lock.unlock();
            tick_();
            lock.lock();
        }
    }
    std::function<void()> tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// How much of a stream file its download has written, for a merge that
// reads the file while it grows. Any step back (the download starting over,
// or making the file anew) gives the file up for good: the merge reading it
// then fails, and the run merges again once the download is done.
class Arrival {
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

public:
    // A step back returns only once the reader has let go of the file.
    void wrote(std::int64_t n) {
        std::unique_lock lock(mu_);
        if (n < have_) givenUp_ = true;
        have_ = n;
        if (have_ >= want_ || givenUp_) cv_.notify_all();
        if (givenUp_) cv_.wait(lock, [&] { return !reading_; });
    }
    // Brackets the reading; false when the file is given up already.
    bool startReading() {
        std::lock_guard lock(mu_);
        reading_ = !givenUp_;
        return reading_;
    }
    void doneReading() {
        {
            std::lock_guard lock(mu_);
            reading_ = false;
        }
        cv_.notify_all();
    }
    // The download is over: complete (`whole`) or not; or the run ends
    // before the reader has finished, which gives the file up as well.
    void end(bool whole) {
        {
            std::lock_guard lock(mu_);
            givenUp_ = givenUp_ || !whole;
            done_ = true;
        }
        cv_.notify_all();
    }
    bool await(std::uint64_t end) {
        std::unique_lock lock(mu_);
        want_ = end > static_cast<std::uint64_t>(kNone) ? kNone : static_cast<std::int64_t>(end);
        cv_.wait(lock, [&] { return givenUp_ || done_ || have_ >= want_; });
        want_ = kNone;
        return !givenUp_;
    }
    [[nodiscard]] bool givenUp() const {
        std::lock_guard lock(mu_);
        return givenUp_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t have_ = 0;
    std::int64_t want_ = kNone;
    bool done_ = false;
    bool givenUp_ = false;
    bool reading_ = false;
};

}  // namespace

// Removes the stream files on every way out of a run once they are named,
// unless released to be continued.
struct TempFiles {
    std::string video;
    std::string audio;
    std::string merged;  // the output under its temporary name, until renamed
    bool downloadFailed = false;  // a stream's download failed: its bytes are worth keeping
    ~TempFiles() {
        for (std::string* f : {&video, &audio, &merged})
            if (!f->empty()) (void)platform::removeFile(*f);
    }
    // The stream files, no longer removed here.
    std::vector<std::string> release() {
        std::vector<std::string> out;
        for (std::string* f : {&video, &audio})
            if (!f->empty()) out.push_back(std::exchange(*f, {}));
        return out;
    }
};

Pipeline::Pipeline(ServiceClient const& service, LibraryIndex& library, StreamFolder const& streams,
                   WriteBehind& behind, std::function<RunSettings()> settings, DownloadEnv const& env)
    : service_(service),
      library_(library),
      streams_(streams),
      behind_(behind),
      settings_(std::move(settings)),
      env_(env) {}

Result<void> Pipeline::resolve(TaskRun& run, Task& t) const {
    auto video = service_.lookUpVideo(t.BVID, run.cancel());
    if (run.cancel() && run.cancel()->load()) return fail(cancelledText);
    if (!video) return tl::unexpected(video.error());
    std::vector<PartItem> parts = video->Parts;
    if (parts.empty()) return fail("这个视频没有可以下载的分P");
    // Named as the video would be alone: a video of several parts gets a
    // folder of its own, also when only its first part is wanted.
    bool const several = parts.size() > 1;
    if (t.FirstPartOnly) parts.resize(1);
    std::vector<Task> all;
    for (auto const& part : parts) {
        Task p = t;
        p.Pending = false;
        p.FirstPartOnly = false;
        p.AID = video->AID;
        p.BVID = video->BVID;
        p.CID = part.CID;
        p.Duration = part.Duration;
        if (p.Owner.empty()) p.Owner = video->Owner;
        if (p.Cover.empty()) p.Cover = video->Cover;
        p.Title = several ? part.Label : video->Title;
        TaskNaming n = t.Naming.value_or(TaskNaming{});
        n.Title = video->Title;
        n.Part = several ? part.Title : std::string();
        if (n.Date == 0) n.Date = video->PubDate;
        p.Naming = n;
        OutputPath out = nameFor(t.SaveDir, NamingRule{n.Template, false},
                                 NameRequest{ItemKind::Video, p.Title, several ? video->Title : std::string(), {},
                                             nameFieldsOf(p, t.QName)});
        p.SaveDir = out.Dir;
        p.FileName = out.FileName;
        all.push_back(std::move(p));
    }
    Task const& first = all.front();
    run.update([&](Task& x) {
        static_cast<ItemRef&>(x) = first;
        x.Pending = false;
        x.FirstPartOnly = false;
        x.Duration = first.Duration;
        x.Owner = first.Owner;
        x.Cover = first.Cover;
        x.Title = first.Title;
        x.Naming = first.Naming;
        x.SaveDir = first.SaveDir;
        x.FileName = first.FileName;
    });
    std::string const id = t.ID;
    t = std::move(all.front());
    t.ID = id;
    all.erase(all.begin());
    for (auto& more : all) more = freshCopy(more);
    run.queueAfter(std::move(all));
    return {};
}

Result<TaskDone> Pipeline::run(TaskRun& run) const {
    TempFiles temp;
    auto outcome = steps(run, temp);
    // A paused run, and one whose download failed, keep their stream files
    // to continue from; a cancelled one and any other failure do not.
    bool keep = !outcome && (run.pausing() || (temp.downloadFailed && !run.cancel()->load()));
    if (keep) {
        // Nothing worth continuing when nothing arrived.
        keep = false;
        for (std::string const& f : temp.release()) {
            auto st = platform::statPath(f);
            if (st && st->size > 0)
                keep = true;
            else
                (void)platform::removeFile(f);
        }
    }
    if (!outcome) run.update([&](Task& x) { x.Resume = keep; });
    return outcome;
}

Result<TaskDone> Pipeline::steps(TaskRun& run, TempFiles& temp) const {
    Task t = run.request();
    ServiceClient const& svc = service_;
    // An entry of a list is looked up first: it becomes its first part, and
    // its other parts wait right after it.
    if (t.Pending) {
        run.stage("查询分P", 0, 0);
        VD_TRY(resolve(run, t));
        run.stage("排队中", 0, 0);
    }
    RunSettings const settings = settings_ ? settings_() : RunSettings{};
    std::string const referer = refererFor(svc, t);
    Request request = svc.requestOptions(referer);
    request.cancel = run.cancel();
    request.maxBytesPerSecond = settings.MaxSpeed;
    auto cancelled = [&] { return fail(cancelledText); };

    auto data = svc.fetchPlayurlRaw(t.Kind, t.AID, t.CID, t.EPID, 127, referer, request.cancel);
    // The service out of reach is waited for as a transfer waits for it.
    for (int waits = 0; !data && data.error().has(unreachableTag) && waits < 20; ++waits) {
        if (isCancelled(request)) return cancelled();
        std::string const before = run.request().Stage;
        bool const back = waitForNetwork(svc.net(), {svc.apiBase() + "/"}, request, env_, [&](std::chrono::seconds w) {
            run.update([&](Task& x) { x.Stage = w.count() > 0 ? networkWaitStage(w) : before; });
        });
        if (!back) {
            if (isCancelled(request)) return cancelled();
            return tl::unexpected(Error(networkGoneText, data.error()).plainly());
        }
        data = svc.fetchPlayurlRaw(t.Kind, t.AID, t.CID, t.EPID, 127, referer, request.cancel);
    }
    if (isCancelled(request)) return cancelled();
    if (!data) return tl::unexpected(data.error());
    logf("[取流] kind={} ep={} cid={} 请求档位={} 试看={} 有dash={}", kindName(t.Kind), t.EPID, t.CID, t.QN,
         data->IsPreview, data->Dash.has_value());

    StreamPrefs prefs = settings.Streams;
    prefs.UpTo = t.UpTo;
    prefs.Codec = t.Codec;
    if (!t.Audio.empty()) prefs.Audio = t.Audio;
    prefs.AudioOnly = t.AudioOnly;
    VD_TRY_ASSIGN(streams, chooseStreams(t.QN, *data, prefs));
    run.update([&](Task& x) { x.QnReal = streams.QN; });

    // The sound alone is named by what it is: native FLAC, else an MP4 of
    // sound (.m4a).
    std::string fileName = t.FileName;
    // A name that says the tier says the one got, which "best up to" knows
    // only now.
    if (t.Naming && templateNamesTier(t.Naming->Template))
        fileName = fillNameTemplate(t.Naming->Template, nameFieldsOf(t, tierName(streams.QN))) +
                   std::string(videoExtension);
    if (t.AudioOnly) fileName = stemOf(fileName) + (streams.AudioKind == "flac" ? ".flac" : ".m4a");
    std::string const planned = textOf(pathOf(t.SaveDir) / pathOf(fileName));
    if (auto rec = library_.lookup(planned); rec && rec->QN == streams.QN && sameSource(*rec, t)) {
        if (auto found = platform::statPath(planned); found && found->isRegular)
            return TaskDone{"已存在，跳过", static_cast<std::int64_t>(found->size),
                            std::vector<std::string>{skipNotice}};
    }
    // The same content at the same tier in the same folder under another
    // name that a naming template gave it before the template changed is
    // there already too. Only for templated names: a plain download into
    // another folder, or with other tracks, is the user's own new copy.
    auto const heldHere = [&]() -> std::optional<std::string> {
        if (!t.Naming || t.Naming->Template.empty()) return std::nullopt;
        auto held = library_.held(t, streams.QN);
        if (!held) return std::nullopt;
        auto const at = pathOf(*held);
        bool const sameFolder = lowerPath(textOf(at.parent_path())) == lowerPath(textOf(pathOf(t.SaveDir)));
        bool const sameKind = (at.extension() == pathOf(fileName).extension());
        if (!sameFolder || !sameKind) return std::nullopt;
        return held;
    };
    if (auto held = heldHere()) {
        if (auto found = platform::statPath(*held); found && found->isRegular)
            return TaskDone{"已存在，跳过", static_cast<std::int64_t>(found->size),
                            std::vector<std::string>{skipNotice}};
    }

    if (streams_.dir().empty()) return fail("没有下载流的临时目录");
    std::tie(temp.video, temp.audio) = streams_.files(t.ID);

    // The player answer (chapters, subtitles) and the cover are asked for
    // while the streams download: the tags need them before the merge, and
    // asked then they cost the run no time.
    SideItem const item = sideItemOf(t, streams);
    SideSettings const& side = settings.Side;
    SideWishes const wishes{t.WantDanmaku, t.WantSubtitle, t.WantCover, side.WriteNfo};
    bool const tagged = side.EmbedTags && !(t.AudioOnly && streams.AudioKind == "flac");
    std::future<SidePrefetch> ahead =
        std::async(std::launch::async, [&svc, &item, &request, this, player = t.WantSubtitle || tagged,
                                        cover = t.WantCover || tagged] {
            return prefetchSide(svc, item, player, cover, request.cancel, env_);
        });

    auto fetch = [&](char const* stage, std::vector<std::string> const& urls, std::string const& path,
                     std::int64_t estimate, ProgressFn const& alsoTell = nullptr) {
        run.stage(stage, 0, estimate);
        ProgressMeter meter(run, estimate);
        Result<std::int64_t> got = fail(cancelledText);
        ProgressFn progress = meter.bytes();
        if (alsoTell) progress = [shown = std::move(progress), &alsoTell](std::int64_t n) {
            shown(n);
            alsoTell(n);
        };
        {
            Ticking ticking([&meter] { meter.tick(); });
            got = downloadWithRetry(svc.net(), urls, path, request, progress, env_, t.Resume, meter.report());
        }
        if (!got) temp.downloadFailed = true;
        return got;
    };
    bool const hasVideo = !streams.VideoURLs.empty();
    bool const hasAudio = !streams.AudioURLs.empty();
    // The sound is small and downloads beside the video: with it in, the
    // merge follows the video as it arrives, so that the file is nearly
    // whole when the last byte is in instead of being written again only
    // then. Its stage still comes after the video's; it waits there for
    // whatever of the sound is left. Under a speed limit the two would pass
    // it together, and the merge after the download is small beside the
    // time the limit takes: one stream after the other then.
    bool const audioBeside = hasVideo && hasAudio && !t.AudioOnly && request.maxBytesPerSecond <= 0;
    std::atomic<std::int64_t> audioHave{0};
    // What the sound's download tells (its real size, a wait for the
    // network) reaches its stage once that is shown; the video's stage
    // speaks for both before.
    std::atomic<DownloadReport const*> audioTold{nullptr};
    DownloadReport const audioReport{[&audioTold](std::int64_t n) {
                                         if (auto const* r = audioTold.load(); r && r->size) r->size(n);
                                     },
                                     [&audioTold](std::chrono::seconds waited) {
                                         if (auto const* r = audioTold.load(); r && r->waiting) r->waiting(waited);
                                     }};
    std::shared_future<Result<std::int64_t>> audioBesideDone;
    if (audioBeside)
        audioBesideDone = std::async(std::launch::async, [&] {
                              return downloadWithRetry(
                                  svc.net(), streams.AudioURLs, temp.audio, request,
                                  [&audioHave](std::int64_t n) { audioHave.store(n, std::memory_order_relaxed); },
                                  env_, t.Resume, &audioReport);
                          }).share();

    // The merge writes under a temporary name in the target folder, and the
    // final name appears only once the file is complete, so that a crash or
    // a full disk never leaves a short file that looks finished. What a
    // power loss could still cut short is noted before the rename, on the
    // disk, and checked at the next start.
    std::string output = uniquePath(t.SaveDir, fileName);
    std::optional<SidePrefetch> pre;
    mux::Metadata tags;
    auto tagsReady = [&] {
        if (pre) return;
        pre = ahead.get();
        if (tagged) tags = tagsFor(svc, item, *pre);
    };
    // The merged file stays open from its making to just before its rename:
    // open, it counts as in use, and another instance cleaning up after a
    // killed run of the same name leaves it alone.
    platform::File part;
    // The target folder is made when the first bytes are in, not before:
    // a run that fails or is cancelled early leaves no folder behind, and
    // one that leaves only the folder it made takes it away again.
    struct FolderMade {
        std::string const& dir;
        platform::File& part;
        std::string& merged;
        bool made = false;
        ~FolderMade() {
            if (!made || merged.empty()) return;
            (void)part.close();
            (void)platform::removeFile(std::exchange(merged, {}));
            (void)platform::removeEmptyDir(dir);
        }
    } folder{t.SaveDir, part, temp.merged};
    Arrival arrival;
    std::thread follower;
    Result<void> followed = fail("没有边下边合并");
    // However the run ends, the merge following the download is let go and
    // waited for before anything else happens to the files.
    struct Join {
        Arrival& arrival;
        std::thread& follower;
        void wait() {
            if (follower.joinable()) follower.join();
        }
        ~Join() {
            if (!follower.joinable()) return;
            arrival.end(false);
            follower.join();
        }
    } join{arrival, follower};
    if (hasVideo && !t.AudioOnly && (audioBeside || !hasAudio)) {
        removeStaleParts(output);
        temp.merged = partNameFor(output);
        follower = std::thread([&, sound = audioBesideDone] {
            tagsReady();
            if (sound.valid() && !sound.get()) return;
            // The file is there once its first byte is; a download that
            // makes it anew after that starts from 0, which gives it up.
            if (!arrival.await(1)) return;
            bool const existed = platform::statPath(t.SaveDir).has_value();
            if (!platform::makeDirs(t.SaveDir)) return;
            folder.made = !existed;
            if (!arrival.startReading()) return;
            mux::AwaitBytes const arriving = [&arrival](std::uint64_t end) { return arrival.await(end); };
            followed = mux::MergeFragmented(pathOf(temp.video), hasAudio ? pathOf(temp.audio) : pathOf(""),
                                            pathOf(temp.merged), tags, &arriving, &part);
            arrival.doneReading();
        });
    }
    std::int64_t videoBytes = 0;
    if (hasVideo) {
        auto video = fetch("下载视频流", streams.VideoURLs, temp.video, streams.VideoLen,
                           [&arrival](std::int64_t n) { arrival.wrote(n); });
        arrival.end(video.has_value());
        if (!video) return isCancelled(request) ? cancelled() : fail("下载视频流失败", video.error());
        videoBytes = *video;
    }
    if (hasAudio) {
        std::int64_t const estimate = streams.AudioLen > 0 ? streams.AudioLen : videoBytes / 10;
        Result<std::int64_t> audio = fail(cancelledText);
        if (audioBeside) {
            run.stage("下载音频流", 0, estimate);
            ProgressMeter meter(run, estimate);
            ProgressFn const shown = meter.bytes();
            {
                Ticking ticking([&] {
                    shown(audioHave.load(std::memory_order_relaxed));
                    meter.tick();
                });
                audioTold.store(meter.report());
                audio = audioBesideDone.get();
                // The download is over: nothing calls through it any more.
                audioTold.store(nullptr);
            }
            if (!audio) temp.downloadFailed = true;
        } else {
            audio = fetch("下载音频流", streams.AudioURLs, temp.audio, estimate);
        }
        if (!audio) return isCancelled(request) ? cancelled() : fail("下载音频流失败", audio.error());
    }

    if (isCancelled(request)) return cancelled();
    run.stage(hasVideo && hasAudio ? "合并音视频" : hasVideo ? "保存视频" : "保存音频", 0, 0);
    if (auto made = platform::makeDirs(t.SaveDir); !made) return fail("创建目录失败", made.error());
    // What the merge made while following the download is kept only when
    // it read every byte the download wrote, in one unbroken file.
    join.wait();
    bool const kept = followed && !arrival.givenUp();
    if (!kept) {
        if (!temp.merged.empty()) {
            logf("[合并] 边下边合并没有成（{}），现在重新合并",
                 arrival.givenUp() ? "下载重新开始过" : followed.error().text());
            (void)part.close();
            (void)platform::removeFile(temp.merged);
        } else {
            removeStaleParts(output);
        }
        temp.merged = partNameFor(output);
    }
    tagsReady();
    if (isCancelled(request)) return cancelled();
    if (kept) {
    } else if (t.AudioOnly) {
        if (auto saved = mux::writeAudioOnly(pathOf(temp.audio), pathOf(temp.merged), tags, &part); !saved)
            return fail("保存音频失败", saved.error());
    } else if (auto merged = mux::MergeFragmented(pathOf(temp.video), hasAudio ? pathOf(temp.audio) : pathOf(""),
                                                  pathOf(temp.merged), tags, nullptr, &part);
               !merged) {
        return fail("合并失败", merged.error());
    }
    if (isCancelled(request)) return cancelled();
    // From the open file: on Windows a folder's entry for a file that is
    // still open may give a size long out of date.
    std::optional<std::uint64_t> size;
    if (part.isOpen()) {
        if (auto n = part.size()) size = *n;
    } else if (auto st = platform::statPath(temp.merged, false)) {
        size = st->size;
    }
    if (!size) return fail("stat " + temp.merged + ": 文件不见了");
    auto const fileSize = static_cast<std::int64_t>(*size);
    // Without a note, the file goes to the disk before it gets its name.
    bool const noted = behind_.note({output, fileSize, true}).has_value();
    if (!noted) VD_TRY(platform::syncFile(temp.merged));
    if (auto closed = part.close(); !closed) {
        behind_.forget(output);
        return fail("合并失败", closed.error());
    }
    // Another instance may have taken the name meanwhile: take the next one.
    for (int attempt = 0;; ++attempt) {
        auto renamed = platform::renameNoReplace(temp.merged, output);
        if (renamed) break;
        behind_.forget(output);
        if (attempt >= 20 || platform::nameFree(output)) return fail("合并失败", renamed.error());
        output = uniquePath(t.SaveDir, fileName);
        if (noted) VD_TRY(behind_.note({output, fileSize, true}));
    }
    temp.merged.clear();
    // Removed after the task is done: the run does not wait for it.
    behind_.later([streams = temp.release()] {
        for (auto const& f : streams) (void)platform::removeFile(f);
    });
    if (std::string name = textOf(pathOf(output).filename()); name != t.FileName)
        run.update([&](Task& x) { x.FileName = name; });
    run.stage("抓取附加内容", fileSize, fileSize);

    std::vector<std::string> written{output};
    // The comments are laid out on the picture the file holds, which the
    // playurl answer does not always say.
    SideItem saved = item;
    if (auto size = mux::pictureSize(pathOf(output)); size && !t.AudioOnly) std::tie(saved.Width, saved.Height) = *size;
    auto extras = downloadExtras(svc, stemOf(output), saved, wishes, side, std::move(*pre), env_, &behind_, &written);
    if (!hasAudio && !t.AudioOnly) {
        if (!extras) extras.emplace();
        extras->insert(extras->begin(), "该视频没有音轨");
    }

    LibMeta meta;
    static_cast<ItemRef&>(meta) = t;
    meta.Title = t.Title;
    meta.Owner = t.Owner;
    meta.Duration = static_cast<int>(t.Duration);
    meta.QN = streams.QN;
    meta.AudioID = streams.AudioID;
    meta.SavedAt = static_cast<std::int64_t>(std::time(nullptr));
    library_.record(output, meta);
    behind_.flushLater(std::move(written));
    return TaskDone{"已完成", fileSize, std::move(extras)};
}

ProgressMeter::ProgressMeter(TaskRun& run, std::int64_t estimate, Clock now)
    : run_(run), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }), estimate_(estimate) {
    lastAt_ = now_();
    run_.update([&](Task& t) { stage_ = t.Stage; });
    report_.size = [this](std::int64_t n) { size_.store(n); };
    report_.waiting = [this](std::chrono::seconds waited) {
        std::string const text = waited.count() > 0 ? networkWaitStage(waited) : stage_;
        run_.update([&](Task& t) {
            t.Stage = text;
            t.Speed.clear();
        });
    };
}

ProgressFn ProgressMeter::bytes() {
    return [this](std::int64_t n) { bytes_.store(n, std::memory_order_relaxed); };
}

void ProgressMeter::tick() {
    auto const at = now_();
    std::int64_t const n = bytes_.load(std::memory_order_relaxed);
    std::int64_t const size = size_.load();
    std::optional<std::string> speed;
    if (n < lastBytes_) {
        // The stream starts over: measure from here.
        lastBytes_ = n;
        lastAt_ = at;
    } else if (at - lastAt_ >= std::chrono::milliseconds(500)) {
        double const seconds = std::chrono::duration<double>(at - lastAt_).count();
        speed = humanSpeed(static_cast<double>(n - lastBytes_) / seconds);
        lastBytes_ = n;
        lastAt_ = at;
    }
    std::int64_t const total = std::max(size > 0 ? size : estimate_, n);
    run_.update([&](Task& t) {
        if (speed && t.Stage == stage_) t.Speed = *speed;
        t.Done = n;
        t.Total = total;
    });
}

std::string networkWaitStage(std::chrono::seconds waited) {
    auto const s = waited.count();
    if (s < 60) return fmt::format("等待网络恢复…（已等待 {} 秒）", s);
    return fmt::format("等待网络恢复…（已等待 {} 分 {} 秒）", s / 60, s % 60);
}

std::string refererFor(ServiceClient const& svc, ItemRef const& item) {
    if (item.Kind == ItemKind::Bangumi) return svc.episodePageURL(item.EPID);
    return svc.videoPageURL(item.BVID);
}

}  // namespace vd
