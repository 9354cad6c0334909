#include "task/pipeline.h"

#include <ctime>
#include <future>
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

// Removes the stream files on every way out of a run once they are named.
struct TempFiles {
    std::string video;
    std::string audio;
    std::string merged;  // the output under its temporary name, until renamed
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

}  // namespace

Pipeline::Pipeline(ServiceClient const& service, LibraryIndex& library, StreamFolder const& streams,
                   WriteBehind& behind, std::function<RunSettings()> settings, DownloadEnv const& env)
    : service_(service),
      library_(library),
      streams_(streams),
      behind_(behind),
      settings_(std::move(settings)),
      env_(env) {}

Result<TaskDone> Pipeline::run(TaskRun& run) const {
    Task const& t = run.request();
    ServiceClient const& svc = service_;
    RunSettings const settings = settings_ ? settings_() : RunSettings{};
    std::string const referer = refererFor(svc, t);
    Request request = svc.requestOptions(referer);
    request.cancel = run.cancel();
    request.maxBytesPerSecond = settings.MaxSpeed;
    auto cancelled = [&] { return fail(cancelledText); };

    auto data = svc.fetchPlayurlRaw(t.Kind, t.AID, t.CID, t.EPID, 127, referer, request.cancel);
    if (isCancelled(request)) return cancelled();
    if (!data) return tl::unexpected(data.error());
    logf("[取流] kind={} ep={} cid={} 请求档位={} 试看={} 有dash={}", kindName(t.Kind), t.EPID, t.CID, t.QN,
         data->IsPreview, data->Dash.has_value());

    StreamPrefs prefs = settings.Streams;
    prefs.Codec = t.Codec;
    if (!t.Audio.empty()) prefs.Audio = t.Audio;
    prefs.AudioOnly = t.AudioOnly;
    VD_TRY_ASSIGN(streams, chooseStreams(t.QN, *data, prefs));
    run.update([&](Task& x) { x.QnReal = streams.QN; });

    // The sound alone is named by what it is: native FLAC, else an MP4 of
    // sound (.m4a).
    std::string fileName = t.FileName;
    if (t.AudioOnly) fileName = stemOf(fileName) + (streams.AudioKind == "flac" ? ".flac" : ".m4a");
    std::string const planned = textOf(pathOf(t.SaveDir) / pathOf(fileName));
    if (auto rec = library_.lookup(planned); rec && rec->QN == streams.QN && sameSource(*rec, t)) {
        if (auto found = platform::statPath(planned); found && found->isRegular)
            return TaskDone{"已存在，跳过", static_cast<std::int64_t>(found->size),
                            std::vector<std::string>{skipNotice}};
    }

    if (streams_.dir().empty()) return fail("没有下载流的临时目录");
    TempFiles temp;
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

    bool const hasVideo = !streams.VideoURLs.empty();
    bool const hasAudio = !streams.AudioURLs.empty();
    std::int64_t videoBytes = 0;
    if (hasVideo) {
        run.stage("下载视频流", 0, streams.VideoLen);
        auto video =
            downloadWithRetry(svc.net(), streams.VideoURLs, temp.video, request, progressOf(run), env_, t.Resume);
        if (!video) return fail("下载视频流失败", video.error());
        videoBytes = *video;
    }
    if (hasAudio) {
        run.stage("下载音频流", 0, streams.AudioLen > 0 ? streams.AudioLen : videoBytes / 10);
        auto audio =
            downloadWithRetry(svc.net(), streams.AudioURLs, temp.audio, request, progressOf(run), env_, t.Resume);
        if (!audio) return fail("下载音频流失败", audio.error());
    }

    if (isCancelled(request)) return cancelled();
    run.stage(hasVideo && hasAudio ? "合并音视频" : hasVideo ? "保存视频" : "保存音频", 0, 0);
    if (auto made = platform::makeDirs(t.SaveDir); !made) return fail("创建目录失败", made.error());
    // The merge writes under a temporary name in the target folder, and the
    // final name appears only once the file is complete, so that a crash or
    // a full disk never leaves a short file that looks finished. What a
    // power loss could still cut short is noted before the rename, on the
    // disk, and checked at the next start.
    std::string output = uniquePath(t.SaveDir, fileName);
    removeStaleParts(output);
    temp.merged = partNameFor(output);
    SidePrefetch pre = ahead.get();
    if (isCancelled(request)) return cancelled();
    mux::Metadata const tags = tagged ? tagsFor(svc, item, pre) : mux::Metadata{};
    if (t.AudioOnly) {
        if (auto saved = mux::writeAudioOnly(pathOf(temp.audio), pathOf(temp.merged), tags); !saved)
            return fail("保存音频失败", saved.error());
    } else if (auto merged = mux::MergeFragmented(pathOf(temp.video), hasAudio ? pathOf(temp.audio) : pathOf(""),
                                                  pathOf(temp.merged), tags);
               !merged) {
        return fail("合并失败", merged.error());
    }
    if (isCancelled(request)) return cancelled();
    auto size = platform::statPath(temp.merged, false);
    if (!size) return fail("stat " + temp.merged + ": 文件不见了");
    auto const fileSize = static_cast<std::int64_t>(size->size);
    // Without a note, the file goes to the disk before it gets its name.
    bool const noted = behind_.note({output, fileSize, true}).has_value();
    if (!noted) VD_TRY(platform::syncFile(temp.merged));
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
    auto extras = downloadExtras(svc, stemOf(output), saved, wishes, side, std::move(pre), env_, &behind_, &written);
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

ProgressFn progressOf(TaskRun& run, Clock now) {
    if (!now) now = [] { return std::chrono::steady_clock::now(); };
    struct Sample {
        std::int64_t bytes = 0;
        std::chrono::steady_clock::time_point at;
    };
    auto last = std::make_shared<Sample>(Sample{0, now()});
    return [&run, now, last](std::int64_t n) {
        auto at = now();
        std::optional<std::string> speed;
        if (n < last->bytes) {
            *last = {n, at};
        } else if (at - last->at >= std::chrono::milliseconds(500)) {
            double seconds = std::chrono::duration<double>(at - last->at).count();
            speed = humanSpeed(static_cast<double>(n - last->bytes) / seconds);
            *last = {n, at};
        }
        run.update([&](Task& t) {
            if (speed) t.Speed = *speed;
            t.Done = n;
        });
    };
}

std::string refererFor(ServiceClient const& svc, ItemRef const& item) {
    if (item.Kind == ItemKind::Bangumi) return svc.episodePageURL(item.EPID);
    return svc.videoPageURL(item.BVID);
}

}  // namespace vd
