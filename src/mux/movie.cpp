#include "mux/movie.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vd::mux {

Result<TrackRefs> firstTrack(Moov& moov) {
    auto traks = moov.traks();
    if (traks.empty()) return fail("moov 中没有 trak");
    TrackRefs t;
    t.trak = traks.front();
    t.tkhd = t.trak->tkhd();
    if (t.tkhd == nullptr) return fail("trak 中没有 tkhd");
    Mdia* mdia = t.trak->mdia();
    Mdhd* mdhd = mdia != nullptr ? mdia->mdhd() : nullptr;
    if (mdhd == nullptr) return fail("trak 中没有 mdia/mdhd");
    // A zero timescale would make every fragment time infinite or NaN and
    // the interleaving meaningless.
    if (mdhd->Timescale == 0) return fail("mdhd 的 timescale 为 0");
    t.timescale = mdhd->Timescale;
    return t;
}

Result<Input> openInput(std::filesystem::path const& path, std::string_view what) {
    VD_TRY_ASSIGN(file, InputFile::open(path));
    auto init = readInit(file);
    if (!init) return fail(fmt::format("读取{}初始化段", what), std::move(init.error()));
    if (auto track = firstTrack(init->moov); !track) {
        return fail(fmt::format("读取{}初始化段", what), std::move(track.error()));
    }
    return Input{std::move(file), std::move(*init)};
}

std::vector<std::uint32_t> trackIds(Moov& moov) {
    std::vector<std::uint32_t> ids;
    for (Trak* t : moov.traks()) {
        if (Tkhd const* tkhd = t->tkhd()) ids.push_back(tkhd->TrackId);
    }
    return ids;
}

void raiseNextTrackId(Moov& moov) {
    Mvhd* mvhd = moov.mvhd();
    std::vector<std::uint32_t> const ids = trackIds(moov);
    if (mvhd == nullptr || ids.empty()) return;
    std::uint32_t const highest = *std::max_element(ids.begin(), ids.end());
    if (mvhd->NextTrackId > highest) return;
    mvhd->NextTrackId = highest == std::numeric_limits<std::uint32_t>::max() ? highest : highest + 1;
}

namespace {

struct Reading {
    FragmentSource const* source = nullptr;
    fragReader reader;
    bool live = false;
};

// Loads the next fragment of `r`; false when its input has no more.
Result<bool> advance(Reading& r) {
    auto n = r.reader.next();
    if (n) return true;
    if (isEndOfInput(n.error())) return false;
    return fail(fmt::format("读取{}分片", r.source->what), std::move(n.error()));
}

}  // namespace

Result<void> writeFragmented(std::span<FragmentSource const> sources, Ftyp const* ftyp, Moov const& moov,
                             std::filesystem::path const& output) {
    Bytes init;
    if (ftyp != nullptr) VD_TRY(encode(*ftyp, init));
    VD_TRY(encode(moov, init));

    VD_TRY_ASSIGN(outFile, OutputFile::create(output));
    BufferedWriter out(outFile);
    VD_TRY(out.write(init));
    std::uint64_t written = init.size();

    std::vector<Reading> readings(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Reading& r = readings[i];
        r.source = &sources[i];
        r.reader.file = &sources[i].input->file;
        r.reader.timescale = sources[i].timescale;
        r.reader.pos = sources[i].input->init.fragStart;
        VD_TRY_ASSIGN(live, advance(r));
        r.live = live;
    }

    std::uint32_t sequence = 0;
    for (;;) {
        Reading* pick = nullptr;
        for (Reading& r : readings) {
            if (r.live && (pick == nullptr || r.reader.startTime < pick->reader.startTime)) pick = &r;
        }
        if (pick == nullptr) break;
        fragReader& f = pick->reader;
        ++sequence;
        if (auto w = f.writeTo(out, written, pick->source->trackId, sequence); !w) {
            return fail(fmt::format("复制{}分片", pick->source->what), std::move(w.error()));
        }
        written += f.moofSize + f.mdatHeader.size() + static_cast<std::uint64_t>(f.payloadSize);
        VD_TRY_ASSIGN(live, advance(*pick));
        pick->live = live;
    }

    VD_TRY(out.flush());
    VD_TRY_ASSIGN(actual, outFile.size());
    if (actual != written) return fail(fmt::format("输出长度校验失败: 实际 {}, 预期 {}", actual, written));
    return outFile.close();
}

}  // namespace vd::mux
