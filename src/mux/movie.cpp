/*
 * Opens fragmented inputs up to their first fragment, picks out their first track, reads the
 * picture size of a saved file, keeps track IDs consistent, and writes a fragmented movie from
 * several inputs. openInput opens a file, lets it wait for bytes still arriving, reads its
 * initialisation boxes and checks that firstTrack accepts them. writeFragmented first writes the
 * 'ftyp' and a 'moov' carrying the tags, and primes one fragReader per source. It then repeatedly
 * copies the live reader's fragment with the earliest start, advances that reader, and counts
 * every byte written so that it can check the output's final size.
 */
#include "mux/movie.h"

#include <algorithm>
#include <limits>
#include <optional>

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

Result<Input> openInput(std::filesystem::path const& path, std::string_view what, AwaitBytes const* arriving) {
    VD_TRY_ASSIGN(file, InputFile::open(path));
    file.follow(arriving);
    auto init = readInit(file);
    if (!init) return fail(fmt::format("读取{}初始化段", what), std::move(init.error()));
    // The track found here is discarded: only the check runs, so a missing track fails at open
    // time, and callers call firstTrack again themselves.
    if (auto track = firstTrack(init->moov); !track) {
        return fail(fmt::format("读取{}初始化段", what), std::move(track.error()));
    }
    return Input{std::move(file), std::move(*init)};
}

Result<std::pair<int, int>> pictureSize(std::filesystem::path const& path) {
    VD_TRY_ASSIGN(file, InputFile::open(path));
    // The 'moov' of a saved file, wherever it sits among the top-level
    // boxes: not readInit's, which refuses the chapter track's samples.
    std::optional<Moov> moov;
    // The loop ends only on a 'moov' or on a failing decodeBoxAt, and each step skips a whole
    // top-level box.
    for (std::uint64_t p = 0; !moov;) {
        auto box = decodeBoxAt(file, p);
        if (!box) return fail("读取初始化段", std::move(box.error()));
        if (auto* m = std::get_if<Moov>(&box->Box)) moov = std::move(*m);
        p += box->Header.Size;
    }
    // Reads `width` bytes big-endian from `offset`; a tail too short yields 0, which the callers
    // treat as no size, so they fall through to the next source.
    auto at = [](Bytes const& b, std::size_t offset, std::size_t width) -> std::uint32_t {
        std::uint32_t v = 0;
        if (b.size() < offset + width) return 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(b[offset + i]);
        return v;
    };
    for (Trak* t : moov->traks()) {
        Mdia* mdia = t->mdia();
        Hdlr* hdlr = mdia ? mdia->hdlr() : nullptr;
        if (!hdlr || hdlr->HandlerType != fourcc("vide")) continue;
        // After the reserved words, layer, group, volume and the matrix: width
        // and height, 16.16 fixed point.
        if (Tkhd const* tkhd = t->tkhd()) {
            // The high 16 bits are the integer part: 0x07800000 becomes 1920.
            int const w = static_cast<int>(at(tkhd->Tail, 52, 4) >> 16);
            int const h = static_cast<int>(at(tkhd->Tail, 56, 4) >> 16);
            if (w > 0 && h > 0) return std::pair{w, h};
        }
        if (Stsd* stsd = t->stsd()) {
            for (auto const& c : stsd->Children) {
                if (auto const* v = std::get_if<VisualSampleEntry>(&c)) {
                    // In the sample entry, width and height are plain 16-bit integers, not fixed
                    // point.
                    int const w = static_cast<int>(at(v->Head, 24, 2));
                    int const h = static_cast<int>(at(v->Head, 26, 2));
                    if (w > 0 && h > 0) return std::pair{w, h};
                }
            }
        }
    }
    return fail("文件里没有视频轨道");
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
    // Without an 'mvhd' or any track ID, nothing changes.
    if (mvhd == nullptr || ids.empty()) return;
    std::uint32_t const highest = *std::max_element(ids.begin(), ids.end());
    if (mvhd->NextTrackId > highest) return;
    // Highest ID 2 gives 3; a highest ID of all ones is kept as it is rather than wrapping to 0.
    mvhd->NextTrackId = highest == std::numeric_limits<std::uint32_t>::max() ? highest : highest + 1;
}

namespace {

// One per source: the reader holds its currently loaded fragment, and `live` turns false once that
// input has no more.
struct Reading {
    FragmentSource const* source = nullptr;
    fragReader reader;
    bool live = false;
};

// Loads the next fragment of `r`; false when its input has no more.
Result<bool> advance(Reading& r) {
    auto n = r.reader.next();
    if (n) return true;
    // Only a clean end of input stops a source; any other read error fails the whole write.
    if (isEndOfInput(n.error())) return false;
    return fail(fmt::format("读取{}分片", r.source->what), std::move(n.error()));
}

}  // namespace

Result<void> writeFragmented(std::span<FragmentSource const> sources, Ftyp const* ftyp, Moov const& moov,
                             std::filesystem::path const& output, Metadata const& tags, platform::File* keepOpen) {
    Bytes init;
    if (ftyp != nullptr) VD_TRY(encode(*ftyp, init));
    if (tags.empty()) {
        VD_TRY(encode(moov, init));
    } else {
        // The tags go into a copy: the 'moov' has no samples, so that costs
        // a few kilobytes (and the cover), never a pass over the media.
        Moov tagged = moov;
        // The 'ftyp' is already in `init`, so its size is where the 'moov' starts; the chapter
        // 'mdat' that addTags returns must directly follow the 'moov'.
        VD_TRY_ASSIGN(after, addTags(tagged, tags, init.size()));
        VD_TRY(encode(tagged, init));
        init.insert(init.end(), after.begin(), after.end());
    }

    VD_TRY_ASSIGN(outFile, OutputFile::create(output));
    BufferedWriter out(outFile);
    VD_TRY(out.write(init));
    // The output offset where the next fragment lands, passed to writeTo for its base data
    // offsets.
    std::uint64_t written = init.size();

    std::vector<Reading> readings(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Reading& r = readings[i];
        r.source = &sources[i];
        r.reader.file = &sources[i].input->file;
        r.reader.timescale = sources[i].timescale;
        r.reader.pos = sources[i].input->init.fragStart;
        // Priming loads each source's first fragment, so its start time is ready for comparison.
        VD_TRY_ASSIGN(live, advance(r));
        r.live = live;
    }

    std::uint32_t sequence = 0;
    for (;;) {
        Reading* pick = nullptr;
        for (Reading& r : readings) {
            // The strict comparison lets an earlier source win a tie.
            if (r.live && (pick == nullptr || r.reader.startTime < pick->reader.startTime)) pick = &r;
        }
        if (pick == nullptr) break;
        fragReader& f = pick->reader;
        // Incremented before each write, so the first fragment gets 1.
        ++sequence;
        if (auto w = f.writeTo(out, written, pick->source->trackId, sequence); !w) {
            return fail(fmt::format("复制{}分片", pick->source->what), std::move(w.error()));
        }
        // Advances by exactly the bytes writeTo emitted: the 'moof', the 'mdat' header and the
        // payload.
        written += f.moofSize + f.mdatHeader.size() + static_cast<std::uint64_t>(f.payloadSize);
        VD_TRY_ASSIGN(live, advance(*pick));
        pick->live = live;
    }

    VD_TRY(out.flush());
    VD_TRY_ASSIGN(actual, outFile.size());
    // A mismatch means the tracked offsets, and so the base data offsets written, disagree with
    // the file.
    if (actual != written) return fail(fmt::format("输出长度校验失败: 实际 {}, 预期 {}", actual, written));
    return outFile.finish(keepOpen);
}

}  // namespace vd::mux
