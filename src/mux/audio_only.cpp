#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
    // An input without an 'ftyp' is still a DASH stream, whose fragments
    // usually count their data from their 'moof' and carry a 'tfdt': 'iso5'
    // and 'iso6' announce those.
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
                       std::filesystem::path const& output, platform::File* keepOpen) {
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
    return outFile.finish(keepOpen);
}

// The checksums of a FLAC frame: CRC-8 (polynomial 0x07) over its header,
// CRC-16 (polynomial 0x8005) over all of it but the last two bytes, which
// hold it; both start from 0.
std::uint8_t crc8(std::span<std::byte const> data) {
    std::uint8_t crc = 0;
    for (std::byte b : data) {
        crc ^= std::to_integer<std::uint8_t>(b);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}
std::uint16_t crc16(std::span<std::byte const> data) {
    std::uint16_t crc = 0;
    for (std::byte b : data) {
        crc ^= static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(b) << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// Whether a frame header starts at the front of `data`: the sync code, no
// reserved code, and its CRC-8 right.
bool frameHeaderAt(std::span<std::byte const> data) {
    auto at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(data[i]); };
    if (data.size() < 6 || at(0) != 0xFF || (at(1) & 0xFE) != 0xF8) return false;
    std::uint32_t const blockCode = at(2) >> 4, rateCode = at(2) & 0xF;
    std::uint32_t const channels = at(3) >> 4, depth = (at(3) >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || channels > 10 || depth == 3 || (at(3) & 1) != 0) return false;
    // The frame or sample number, coded like UTF-8 in 1 to 7 bytes.
    std::size_t n = 4;
    std::uint32_t const lead = at(4);
    std::size_t length = 1;
    if (lead >= 0x80) {
        if (lead < 0xC0 || lead == 0xFF) return false;
        while (length < 7 && (lead & (0x80u >> length)) != 0) ++length;
    }
    n += length;
    n += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    n += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    if (data.size() < n + 1) return false;
    return crc8(data.first(n)) == at(n);
}

}  // namespace

Result<void> checkWholeFlac(InputFile const& file, std::uint64_t size) {
    // Metadata blocks up to the one flagged last, each within the file.
    std::uint64_t at = 4;
    for (bool last = false; !last;) {
        std::array<std::byte, 4> head{};
        if (size - at < head.size() || !file.readExact(at, head)) {
            return fail(fmt::format("第 {} 字节处的 FLAC 元数据块不完整", at));
        }
        last = (std::to_integer<std::uint32_t>(head[0]) & 0x80) != 0;
        std::uint64_t const length = (std::to_integer<std::uint64_t>(head[1]) << 16) |
                                     (std::to_integer<std::uint64_t>(head[2]) << 8) |
                                     std::to_integer<std::uint64_t>(head[3]);
        if (length > size - at - head.size()) return fail(fmt::format("第 {} 字节处的 FLAC 元数据块超出文件末尾", at));
        at += head.size() + length;
    }
    // A frame right after them: its header is at most 16 bytes.
    Bytes first(static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 16)));
    if (first.empty() || !file.readExact(at, first) || !frameHeaderAt(first)) {
        return fail(fmt::format("FLAC 文件第 {} 字节处（元数据之后）不是帧", at));
    }
    // The last frame ends the file: found from the end, it has a header
    // whose CRC-8 holds and ends in the CRC-16 of its bytes. A file cut short
    // or whose tail never reached the disk (zeros) has no such frame. The
    // largest frame FLAC allows (65535 samples of 8 channels of 32 bits,
    // stored verbatim) fits in the window read.
    constexpr std::uint64_t kWindow = 4u << 20;
    std::uint64_t const from = size - std::min(size - at, kWindow);
    Bytes tail(static_cast<std::size_t>(size - from));
    if (!file.readExact(from, tail)) return fail("读取 FLAC 文件末尾失败");
    auto const stored = static_cast<std::uint16_t>((std::to_integer<std::uint16_t>(tail[tail.size() - 2]) << 8) |
                                                   std::to_integer<std::uint16_t>(tail[tail.size() - 1]));
    int tries = 0;
    for (std::size_t p = tail.size() - 2; p-- > 0;) {
        std::span<std::byte const> const rest = std::span<std::byte const>(tail).subspan(p);
        if (!frameHeaderAt(rest)) continue;
        if (crc16(rest.first(rest.size() - 2)) == stored) return {};
        // Each candidate costs a pass over the rest of the window.
        if (++tries == 64) break;
    }
    return fail("FLAC 文件的最后一帧不完整或已损坏");
}

Result<AudioKind> audioKindOf(std::filesystem::path const& input) {
    VD_TRY_ASSIGN(in, openInput(input, "音频"));
    auto track = audioTrack(in.init.moov);
    if (!track) return fail("读取音频初始化段", std::move(track.error()));
    return track->kind;
}

Result<AudioKind> writeAudioOnly(std::filesystem::path const& input, std::filesystem::path const& output,
                                 Metadata const& tags, platform::File* keepOpen) {
    VD_TRY_ASSIGN(in, openInput(input, "音频"));
    auto track = audioTrack(in.init.moov);
    if (!track) return fail("读取音频初始化段", std::move(track.error()));

    if (track->kind == AudioKind::Flac) {
        auto header = flacHeader(*track->stsd);
        if (!header) return fail("读取音频初始化段", std::move(header.error()));
        VD_TRY(writeFlac(in, *track, *header, output, keepOpen));
        return AudioKind::Flac;
    }

    AudioKind const kind = track->kind;
    std::uint32_t const timescale = track->refs.timescale;
    raiseNextTrackId(in.init.moov);
    Ftyp const ftyp = audioFtyp(kind, in.init.ftyp);
    FragmentSource const source{&in, "音频", timescale, 0};
    VD_TRY(writeFragmented({&source, 1}, &ftyp, in.init.moov, output, tags, keepOpen));
    return kind;
}

}  // namespace vd::mux
