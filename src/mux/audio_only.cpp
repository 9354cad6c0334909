#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/error.h"
#include "mux/box.h"
#include "mux/byte_io.h"
#include "mux/file_io.h"
#include "mux/frag_reader.h"
#include "mux/movie.h"
#include "mux/mux.h"

namespace vd::mux {

std::string_view audioExtension(AudioKind kind) {
    return kind == AudioKind::Flac ? ".flac" : ".m4a";
}

namespace {

// The sound track of an input: its kind and its first sample entry.
struct AudioTrack {
    TrackRefs refs;
    AudioKind kind = AudioKind::Other;
    Stsd* stsd = nullptr;
};

Result<AudioTrack> audioTrack(Moov& moov) {
    VD_TRY_ASSIGN(refs, firstTrack(moov));
    Hdlr const* hdlr = refs.trak->mdia()->hdlr();
    if (hdlr == nullptr) return fail("trak 中没有 hdlr");
    if (hdlr->HandlerType != fourcc("soun")) {
        return fail(fmt::format("不是音频轨道（hdlr 为 {}）", fourccText(hdlr->HandlerType)));
    }
    Stsd* stsd = refs.trak->stsd();
    if (stsd == nullptr || stsd->Children.empty()) return fail("音频轨道没有样本描述（stsd）");
    FourCC const type = std::visit([](auto const& e) { return e.Type; }, stsd->Children.front());
    AudioKind kind = AudioKind::Other;
    if (type == fourcc("mp4a")) {
        kind = AudioKind::Aac;
    } else if (type == fourcc("ac-3")) {
        kind = AudioKind::Ac3;
    } else if (type == fourcc("ec-3")) {
        kind = AudioKind::Eac3;
    } else if (type == fourcc("Opus")) {
        kind = AudioKind::Opus;
    } else if (type == fourcc("fLaC")) {
        kind = AudioKind::Flac;
    }
    return AudioTrack{refs, kind, stsd};
}

// The 'ftyp' of a saved audio-only MP4: see writeAudioOnly.
Ftyp audioFtyp(AudioKind kind, std::optional<Ftyp> const& input) {
    Ftyp f;
    f.MajorBrand = kind == AudioKind::Aac ? fourcc("M4A ") : fourcc("isom");
    f.MinorVersion = 0;
    f.CompatibleBrands.push_back(f.MajorBrand);
    // Without an 'ftyp' of its own the input still uses default-base-is-moof
    // and 'tfdt' (ffmpeg's and the service's fragments do), which 'iso5' and
    // 'iso6' announce.
    std::vector<FourCC> const fallback = {fourcc("iso5"), fourcc("iso6"), fourcc("mp41")};
    for (FourCC b : input ? input->CompatibleBrands : fallback) {
        if (std::find(f.CompatibleBrands.begin(), f.CompatibleBrands.end(), b) == f.CompatibleBrands.end()) {
            f.CompatibleBrands.push_back(b);
        }
    }
    return f;
}

// STREAMINFO: block sizes 16+16, frame sizes 24+24, then sample rate 20,
// channels-1 3, bits per sample-1 5 and total samples 36, then the MD5.
constexpr std::size_t kStreamInfoLength = 34;
constexpr std::size_t kRateWordAt = 10;  // the 64 bits of rate, channels, depth and total
constexpr std::uint64_t kTotalMask = (std::uint64_t{1} << 36) - 1;

struct FlacHeader {
    Dfla const* dfla = nullptr;
    std::uint32_t sampleRate = 0;
    std::uint64_t totalSamples = 0;  // 0: not known
};

// A FLAC decoder needs STREAMINFO, whole and first, before the first frame;
// without a sane one the file would not play, so nothing is written.
Result<void> checkStreamInfo(Dfla const& dfla, FlacHeader& out) {
    if (dfla.Blocks.empty()) return fail("dfLa 中没有元数据块，缺少 STREAMINFO");
    FlacBlock const& info = dfla.Blocks.front();
    if (info.type() != FlacBlock::kStreamInfo) {
        return fail(fmt::format("dfLa 的第一个元数据块类型为 {}，不是 STREAMINFO", info.type()));
    }
    if (info.Data.size() != kStreamInfoLength) {
        return fail(fmt::format("dfLa 中的 STREAMINFO 长 {} 字节，应为 {}", info.Data.size(), kStreamInfoLength));
    }
    for (std::size_t i = 1; i < dfla.Blocks.size(); ++i) {
        std::uint8_t const type = dfla.Blocks[i].type();
        if (type == FlacBlock::kStreamInfo) return fail("dfLa 中有第二个 STREAMINFO");
        // 127 is the one type a FLAC decoder must refuse: it would read as a
        // frame sync.
        if (type == 127) return fail("dfLa 中有类型为 127 的无效元数据块");
    }
    ByteReader r(info.Data);
    std::uint16_t const minBlock = *r.u16();
    std::uint16_t const maxBlock = *r.u16();
    (void)r.bytes(6);  // frame sizes, which may be unknown (0)
    std::uint64_t const word = *r.u64();
    out.sampleRate = static_cast<std::uint32_t>(word >> 44);
    unsigned const bits = static_cast<unsigned>((word >> 36) & 0x1F) + 1;
    out.totalSamples = word & kTotalMask;
    if (minBlock < 16 || maxBlock < minBlock) {
        return fail(fmt::format("dfLa 中的 STREAMINFO 有误：块长 {}–{} 样本", minBlock, maxBlock));
    }
    if (out.sampleRate == 0) return fail("dfLa 中的 STREAMINFO 有误：采样率为 0");
    if (bits < 4) return fail(fmt::format("dfLa 中的 STREAMINFO 有误：每样本 {} 位", bits));
    return {};
}

// The checked FLAC header of the track's one sample entry.
Result<FlacHeader> flacHeader(Stsd const& stsd) {
    if (stsd.Children.size() != 1) {
        return fail(fmt::format("FLAC 轨道有 {} 个样本描述，只能有 1 个", stsd.Children.size()));
    }
    auto const* entry = std::get_if<AudioSampleEntry>(&stsd.Children.front());
    if (entry == nullptr) return fail("fLaC 样本描述的版本未知，读不出其中的 dfLa");
    FlacHeader h;
    bool unknownVersion = false;
    for (auto const& c : entry->Children) {
        if (auto const* d = std::get_if<Dfla>(&c)) {
            h.dfla = d;
            break;
        }
        if (auto const* raw = std::get_if<RawBox>(&c); raw != nullptr && raw->Type == Dfla::Type) unknownVersion = true;
    }
    if (h.dfla == nullptr) return fail(unknownVersion ? "dfLa 的版本未知" : "fLaC 样本描述中没有 dfLa");
    VD_TRY(checkStreamInfo(*h.dfla, h));
    return h;
}

Trex const* trexFor(Moov& moov, std::uint32_t trackId) {
    Mvex* mvex = moov.mvex();
    if (mvex == nullptr) return nullptr;
    for (Trex* t : mvex->trexes()) {
        if (t->TrackId == trackId) return t;
    }
    return nullptr;
}

// "fLaC", then the metadata blocks with only the last one flagged last:
// other blocks may follow the ones an MP4 writer kept, and a decoder stops
// reading metadata at the flag.
Bytes flacStreamHeader(Dfla const& dfla) {
    Bytes out;
    ByteWriter w(out);
    for (char c : {'f', 'L', 'a', 'C'}) w.u8(static_cast<std::uint8_t>(c));
    for (std::size_t i = 0; i < dfla.Blocks.size(); ++i) {
        FlacBlock const& b = dfla.Blocks[i];
        bool const last = i + 1 == dfla.Blocks.size();
        w.u8(static_cast<std::uint8_t>(b.type() | (last ? FlacBlock::kLast : 0)));
        w.u24(static_cast<std::uint32_t>(b.Data.size()));  // it came from a 24-bit field
        w.bytes(b.Data);
    }
    return out;
}

Result<void> writeFlac(Input& in, AudioTrack const& track, FlacHeader const& header,
                       std::filesystem::path const& output) {
    std::uint32_t const trackId = track.refs.tkhd->TrackId;
    Trex const* defaults = trexFor(in.init.moov, trackId);
    Bytes const head = flacStreamHeader(*header.dfla);

    VD_TRY_ASSIGN(outFile, OutputFile::create(output));
    BufferedWriter out(outFile);
    VD_TRY(out.write(head));
    std::uint64_t written = head.size();

    fragReader r;
    r.file = &in.file;
    r.timescale = track.refs.timescale;
    r.pos = in.init.fragStart;
    std::uint64_t total = 0;
    // Samples that follow one another in the input are copied as one range.
    std::uint64_t runAt = 0;
    std::uint64_t runLength = 0;
    auto flushRun = [&]() -> Result<void> {
        if (runLength == 0) return {};
        if (auto c = out.copyFrom(in.file, runAt, runLength); !c) return fail("复制音频分片", std::move(c.error()));
        written += runLength;
        runLength = 0;
        return {};
    };
    for (;;) {
        if (auto n = r.next(); !n) {
            if (isEndOfInput(n.error())) break;
            return fail("读取音频分片", std::move(n.error()));
        }
        auto each = r.eachSample(trackId, defaults, [&](SampleRef const& s) -> Result<void> {
            // Each sample is one FLAC frame, which is never empty.
            if (s.Size == 0) return fail(fmt::format("分片 @{} 中有长度为 0 的 FLAC 样本", r.moofOffset));
            total += s.Duration;
            if (runLength > 0 && s.Offset == runAt + runLength) {
                runLength += s.Size;
                return {};
            }
            VD_TRY(flushRun());
            runAt = s.Offset;
            runLength = s.Size;
            return {};
        });
        if (!each) return fail("读取音频分片", std::move(each.error()));
        VD_TRY(flushRun());
    }
    VD_TRY(out.flush());

    // ffmpeg and other fragmenting writers put the STREAMINFO down before
    // the first frame, when the length is not known yet. With the track
    // counting time in samples, the durations add up to it.
    if (header.totalSamples == 0 && track.refs.timescale == header.sampleRate && total > 0 && total <= kTotalMask) {
        ByteReader w(std::span(header.dfla->Blocks.front().Data).subspan(kRateWordAt, 8));
        std::uint64_t const word = (*w.u64() & ~kTotalMask) | total;
        Bytes patch;
        ByteWriter(patch).u64(word);
        // "fLaC" and the STREAMINFO block header come first.
        VD_TRY(outFile.writeAt(4 + 4 + kRateWordAt, patch));
    }

    VD_TRY_ASSIGN(actual, outFile.size());
    if (actual != written) return fail(fmt::format("输出长度校验失败: 实际 {}, 预期 {}", actual, written));
    return outFile.close();
}

}  // namespace

Result<AudioKind> audioKindOf(std::filesystem::path const& input) {
    VD_TRY_ASSIGN(in, openInput(input, "音频"));
    auto track = audioTrack(in.init.moov);
    if (!track) return fail("读取音频初始化段", std::move(track.error()));
    return track->kind;
}

Result<AudioKind> writeAudioOnly(std::filesystem::path const& input, std::filesystem::path const& output) {
    VD_TRY_ASSIGN(in, openInput(input, "音频"));
    auto track = audioTrack(in.init.moov);
    if (!track) return fail("读取音频初始化段", std::move(track.error()));

    if (track->kind == AudioKind::Flac) {
        auto header = flacHeader(*track->stsd);
        if (!header) return fail("读取音频初始化段", std::move(header.error()));
        VD_TRY(writeFlac(in, *track, *header, output));
        return AudioKind::Flac;
    }

    AudioKind const kind = track->kind;
    std::uint32_t const timescale = track->refs.timescale;
    raiseNextTrackId(in.init.moov);
    Ftyp const ftyp = audioFtyp(kind, in.init.ftyp);
    FragmentSource const source{&in, "音频", timescale, 0};
    VD_TRY(writeFragmented({&source, 1}, &ftyp, in.init.moov, output));
    return kind;
}

}  // namespace vd::mux
