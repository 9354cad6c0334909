#include "mux/box.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"

namespace vd::mux {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

template <typename T>
FourCC typeOf(T const&) {
    return T::Type;
}
FourCC typeOf(RawBox const& b) {
    return b.Type;
}

std::uint32_t headerLength(bool large, std::uint64_t payload) {
    return (large || payload + 8 > kMax32) ? 16 : 8;
}

Result<std::uint64_t> readTime(ByteReader& r, std::uint8_t version) {
    if (version == 1) return r.u64();
    return r.u32().map([](std::uint32_t v) { return std::uint64_t{v}; });
}

Result<void> writeTime(ByteWriter& w, std::uint8_t version, std::uint64_t v, FourCC type) {
    if (version == 1) {
        w.u64(v);
        return {};
    }
    if (v > kMax32) return fail(fmt::format("{} version 0 的时间值 {} 超出 32 位", fourccText(type), v));
    w.u32(static_cast<std::uint32_t>(v));
    return {};
}

Result<void> readVersionFlags(ByteReader& r, std::uint8_t& version, std::uint32_t& flags) {
    VD_TRY_ASSIGN(vf, r.u32());
    version = static_cast<std::uint8_t>(vf >> 24);
    flags = vf & 0xFFFFFF;
    return {};
}

void writeVersionFlags(ByteWriter& w, std::uint8_t version, std::uint32_t flags) {
    w.u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
}

// Payload decoders answer true when the box was interpreted, false when it
// must be kept raw (a version whose layout is not known here).

Result<bool> decodePayload(ByteReader& r, Ftyp& b) {
    VD_TRY_ASSIGN(major, r.u32());
    VD_TRY_ASSIGN(minor, r.u32());
    b.MajorBrand = major;
    b.MinorVersion = minor;
    while (r.remaining() >= 4) b.CompatibleBrands.push_back(*r.u32());
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Mvhd& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY_ASSIGN(ctime, readTime(r, b.Version));
    VD_TRY_ASSIGN(mtime, readTime(r, b.Version));
    VD_TRY_ASSIGN(timescale, r.u32());
    VD_TRY_ASSIGN(duration, readTime(r, b.Version));
    VD_TRY_ASSIGN(middle, r.bytes(76));
    VD_TRY_ASSIGN(next, r.u32());
    b.CreationTime = ctime;
    b.ModificationTime = mtime;
    b.Timescale = timescale;
    b.Duration = duration;
    b.Middle.assign(middle.begin(), middle.end());
    b.NextTrackId = next;
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Tkhd& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY_ASSIGN(ctime, readTime(r, b.Version));
    VD_TRY_ASSIGN(mtime, readTime(r, b.Version));
    VD_TRY_ASSIGN(id, r.u32());
    VD_TRY_ASSIGN(reserved, r.u32());
    VD_TRY_ASSIGN(duration, readTime(r, b.Version));
    b.CreationTime = ctime;
    b.ModificationTime = mtime;
    b.TrackId = id;
    b.Reserved = reserved;
    b.Duration = duration;
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Mdhd& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY_ASSIGN(ctime, readTime(r, b.Version));
    VD_TRY_ASSIGN(mtime, readTime(r, b.Version));
    VD_TRY_ASSIGN(timescale, r.u32());
    VD_TRY_ASSIGN(duration, readTime(r, b.Version));
    b.CreationTime = ctime;
    b.ModificationTime = mtime;
    b.Timescale = timescale;
    b.Duration = duration;
    b.Tail = r.rest();
    return true;
}

// 'trex', 'mfhd' and 'tfhd' have one layout whatever their version, so any
// version is interpreted.
Result<bool> decodePayload(ByteReader& r, Trex& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    VD_TRY_ASSIGN(id, r.u32());
    VD_TRY_ASSIGN(sdi, r.u32());
    VD_TRY_ASSIGN(dur, r.u32());
    VD_TRY_ASSIGN(size, r.u32());
    VD_TRY_ASSIGN(flags, r.u32());
    b.TrackId = id;
    b.DefaultSampleDescriptionIndex = sdi;
    b.DefaultSampleDuration = dur;
    b.DefaultSampleSize = size;
    b.DefaultSampleFlags = flags;
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Mfhd& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    VD_TRY_ASSIGN(seq, r.u32());
    b.SequenceNumber = seq;
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Tfhd& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    VD_TRY_ASSIGN(id, r.u32());
    b.TrackId = id;
    if (b.Flags & Tfhd::kBaseDataOffsetPresent) {
        VD_TRY_ASSIGN(v, r.u64());
        b.BaseDataOffset = v;
    }
    if (b.Flags & Tfhd::kSampleDescriptionIndexPresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.SampleDescriptionIndex = v;
    }
    if (b.Flags & Tfhd::kDefaultSampleDurationPresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.DefaultSampleDuration = v;
    }
    if (b.Flags & Tfhd::kDefaultSampleSizePresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.DefaultSampleSize = v;
    }
    if (b.Flags & Tfhd::kDefaultSampleFlagsPresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.DefaultSampleFlags = v;
    }
    b.Tail = r.rest();
    return true;
}

Result<bool> decodePayload(ByteReader& r, Tfdt& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY_ASSIGN(t, readTime(r, b.Version));
    b.BaseMediaDecodeTime = t;
    b.Tail = r.rest();
    return true;
}

std::size_t trunSampleBytes(std::uint32_t flags) {
    std::size_t n = 0;
    for (std::uint32_t bit : {Trun::kSampleDurationPresent, Trun::kSampleSizePresent, Trun::kSampleFlagsPresent,
                              Trun::kSampleCompositionOffsetPresent}) {
        if (flags & bit) n += 4;
    }
    return n;
}

Result<bool> decodePayload(ByteReader& r, Trun& b) {
    VD_TRY(readVersionFlags(r, b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY_ASSIGN(count, r.u32());
    b.SampleCount = count;
    if (b.Flags & Trun::kDataOffsetPresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.DataOffset = v;
    }
    if (b.Flags & Trun::kFirstSampleFlagsPresent) {
        VD_TRY_ASSIGN(v, r.u32());
        b.FirstSampleFlags = v;
    }
    std::size_t const per = trunSampleBytes(b.Flags);
    if (per > 0) {
        // The count comes from the file: check it against the bytes present
        // before reserving anything for it.
        if (std::uint64_t{count} * per > r.remaining()) {
            return fail(fmt::format("trun 声明 {} 个样本，数据只有 {} 字节", count, r.remaining()));
        }
        b.Samples.resize(count);
        for (auto& s : b.Samples) {
            if (b.Flags & Trun::kSampleDurationPresent) s.Duration = *r.u32();
            if (b.Flags & Trun::kSampleSizePresent) s.Size = *r.u32();
            if (b.Flags & Trun::kSampleFlagsPresent) s.Flags = *r.u32();
            if (b.Flags & Trun::kSampleCompositionOffsetPresent) s.CompositionOffset = *r.u32();
        }
    }
    b.Tail = r.rest();
    return true;
}

template <typename Variant>
Result<void> decodeChildren(ByteReader& r, std::vector<Variant>& out);

Result<bool> decodePayload(ByteReader& r, Mdia& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}
Result<bool> decodePayload(ByteReader& r, Trak& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}
Result<bool> decodePayload(ByteReader& r, Mvex& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}
Result<bool> decodePayload(ByteReader& r, Moov& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}
Result<bool> decodePayload(ByteReader& r, Traf& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}
Result<bool> decodePayload(ByteReader& r, Moof& b) {
    VD_TRY(decodeChildren(r, b.Children));
    return true;
}

RawBox rawBox(BoxHeader const& h, std::span<std::byte const> payload) {
    return RawBox{h.Type, h.HeaderLength == 16, Bytes(payload.begin(), payload.end())};
}

// Decodes a typed box; std::nullopt-like "false" from the payload decoder is
// reported through `interpreted`.
template <typename T>
Result<T> decodeTyped(BoxHeader const& h, std::span<std::byte const> payload, bool& interpreted) {
    T box;
    box.LargeSize = h.HeaderLength == 16;
    ByteReader r(payload);
    auto ok = decodePayload(r, box);
    if (!ok) return fail(fmt::format("解析 {} 失败", fourccText(T::Type)), std::move(ok.error()));
    interpreted = *ok;
    return box;
}

// Tries each typed alternative of the child variant in turn; the last
// alternative is always RawBox and takes whatever no typed box claims.
template <typename Variant, std::size_t I = 0>
Result<Variant> decodeChild(BoxHeader const& h, std::span<std::byte const> payload) {
    using T = std::variant_alternative_t<I, Variant>;
    if constexpr (std::is_same_v<T, RawBox>) {
        return Variant{rawBox(h, payload)};
    } else {
        if (h.Type != T::Type) return decodeChild<Variant, I + 1>(h, payload);
        bool interpreted = false;
        VD_TRY_ASSIGN(box, decodeTyped<T>(h, payload, interpreted));
        if (!interpreted) return Variant{rawBox(h, payload)};
        return Variant{std::move(box)};
    }
}

template <typename Variant>
Result<void> decodeChildren(ByteReader& r, std::vector<Variant>& out) {
    while (!r.empty()) {
        std::size_t const at = r.position();
        VD_TRY_ASSIGN(h, parseBoxHeader(r));
        if (h.Size - h.HeaderLength > r.remaining()) {
            return fail(fmt::format("子 box {} @{} 大小 {} 超出父 box", fourccText(h.Type), at, h.Size));
        }
        VD_TRY_ASSIGN(payload, r.bytes(static_cast<std::size_t>(h.Size - h.HeaderLength)));
        VD_TRY_ASSIGN(child, decodeChild<Variant>(h, payload));
        out.push_back(std::move(child));
    }
    return {};
}

// Encoding. payloadSize and encodePayload are defined per box; boxSize and
// encodeBox add the header, keeping the 64-bit form when the input used it.

std::uint64_t payloadSize(RawBox const& b) {
    return b.Payload.size();
}
std::uint64_t payloadSize(Ftyp const& b) {
    return 8 + 4 * b.CompatibleBrands.size() + b.Tail.size();
}
std::uint64_t payloadSize(Mvhd const& b) {
    return 4 + (b.Version == 1 ? 28 : 16) + b.Middle.size() + 4 + b.Tail.size();
}
std::uint64_t payloadSize(Tkhd const& b) {
    return 4 + (b.Version == 1 ? 32 : 20) + b.Tail.size();
}
std::uint64_t payloadSize(Mdhd const& b) {
    return 4 + (b.Version == 1 ? 28 : 16) + b.Tail.size();
}
std::uint64_t payloadSize(Trex const& b) {
    return 4 + 20 + b.Tail.size();
}
std::uint64_t payloadSize(Mfhd const& b) {
    return 4 + 4 + b.Tail.size();
}
std::uint64_t payloadSize(Tfhd const& b) {
    std::uint64_t n = 4 + 4;
    if (b.Flags & Tfhd::kBaseDataOffsetPresent) n += 8;
    if (b.Flags & Tfhd::kSampleDescriptionIndexPresent) n += 4;
    if (b.Flags & Tfhd::kDefaultSampleDurationPresent) n += 4;
    if (b.Flags & Tfhd::kDefaultSampleSizePresent) n += 4;
    if (b.Flags & Tfhd::kDefaultSampleFlagsPresent) n += 4;
    return n + b.Tail.size();
}
std::uint64_t payloadSize(Tfdt const& b) {
    return 4 + (b.Version == 1 ? 8 : 4) + b.Tail.size();
}
std::uint64_t payloadSize(Trun const& b) {
    std::uint64_t n = 4 + 4;
    if (b.Flags & Trun::kDataOffsetPresent) n += 4;
    if (b.Flags & Trun::kFirstSampleFlagsPresent) n += 4;
    return n + std::uint64_t{b.SampleCount} * trunSampleBytes(b.Flags) + b.Tail.size();
}

template <typename T>
std::uint64_t boxSize(T const& b);

template <typename Variant>
std::uint64_t childrenSize(std::vector<Variant> const& children) {
    std::uint64_t n = 0;
    for (auto const& c : children) n += std::visit([](auto const& b) { return boxSize(b); }, c);
    return n;
}
std::uint64_t payloadSize(Mdia const& b) {
    return childrenSize(b.Children);
}
std::uint64_t payloadSize(Trak const& b) {
    return childrenSize(b.Children);
}
std::uint64_t payloadSize(Mvex const& b) {
    return childrenSize(b.Children);
}
std::uint64_t payloadSize(Moov const& b) {
    return childrenSize(b.Children);
}
std::uint64_t payloadSize(Traf const& b) {
    return childrenSize(b.Children);
}
std::uint64_t payloadSize(Moof const& b) {
    return childrenSize(b.Children);
}

template <typename T>
std::uint64_t boxSize(T const& b) {
    std::uint64_t const p = payloadSize(b);
    return headerLength(b.LargeSize, p) + p;
}

Result<void> encodePayload(RawBox const& b, ByteWriter& w) {
    w.bytes(b.Payload);
    return {};
}
Result<void> encodePayload(Ftyp const& b, ByteWriter& w) {
    w.u32(b.MajorBrand);
    w.u32(b.MinorVersion);
    for (FourCC brand : b.CompatibleBrands) w.u32(brand);
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Mvhd const& b, ByteWriter& w) {
    if (b.Middle.size() != 76) return fail(fmt::format("mvhd 中段长度 {} 不是 76", b.Middle.size()));
    writeVersionFlags(w, b.Version, b.Flags);
    VD_TRY(writeTime(w, b.Version, b.CreationTime, Mvhd::Type));
    VD_TRY(writeTime(w, b.Version, b.ModificationTime, Mvhd::Type));
    w.u32(b.Timescale);
    VD_TRY(writeTime(w, b.Version, b.Duration, Mvhd::Type));
    w.bytes(b.Middle);
    w.u32(b.NextTrackId);
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Tkhd const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    VD_TRY(writeTime(w, b.Version, b.CreationTime, Tkhd::Type));
    VD_TRY(writeTime(w, b.Version, b.ModificationTime, Tkhd::Type));
    w.u32(b.TrackId);
    w.u32(b.Reserved);
    VD_TRY(writeTime(w, b.Version, b.Duration, Tkhd::Type));
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Mdhd const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    VD_TRY(writeTime(w, b.Version, b.CreationTime, Mdhd::Type));
    VD_TRY(writeTime(w, b.Version, b.ModificationTime, Mdhd::Type));
    w.u32(b.Timescale);
    VD_TRY(writeTime(w, b.Version, b.Duration, Mdhd::Type));
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Trex const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    w.u32(b.TrackId);
    w.u32(b.DefaultSampleDescriptionIndex);
    w.u32(b.DefaultSampleDuration);
    w.u32(b.DefaultSampleSize);
    w.u32(b.DefaultSampleFlags);
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Mfhd const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    w.u32(b.SequenceNumber);
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Tfhd const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    w.u32(b.TrackId);
    if (b.Flags & Tfhd::kBaseDataOffsetPresent) w.u64(b.BaseDataOffset);
    if (b.Flags & Tfhd::kSampleDescriptionIndexPresent) w.u32(b.SampleDescriptionIndex);
    if (b.Flags & Tfhd::kDefaultSampleDurationPresent) w.u32(b.DefaultSampleDuration);
    if (b.Flags & Tfhd::kDefaultSampleSizePresent) w.u32(b.DefaultSampleSize);
    if (b.Flags & Tfhd::kDefaultSampleFlagsPresent) w.u32(b.DefaultSampleFlags);
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Tfdt const& b, ByteWriter& w) {
    writeVersionFlags(w, b.Version, b.Flags);
    VD_TRY(writeTime(w, b.Version, b.BaseMediaDecodeTime, Tfdt::Type));
    w.bytes(b.Tail);
    return {};
}
Result<void> encodePayload(Trun const& b, ByteWriter& w) {
    std::size_t const per = trunSampleBytes(b.Flags);
    if (per > 0 && b.Samples.size() != b.SampleCount) {
        return fail(fmt::format("trun sample_count {} 与样本表 {} 项不符", b.SampleCount, b.Samples.size()));
    }
    writeVersionFlags(w, b.Version, b.Flags);
    w.u32(b.SampleCount);
    if (b.Flags & Trun::kDataOffsetPresent) w.u32(b.DataOffset);
    if (b.Flags & Trun::kFirstSampleFlagsPresent) w.u32(b.FirstSampleFlags);
    if (per > 0) {
        for (auto const& s : b.Samples) {
            if (b.Flags & Trun::kSampleDurationPresent) w.u32(s.Duration);
            if (b.Flags & Trun::kSampleSizePresent) w.u32(s.Size);
            if (b.Flags & Trun::kSampleFlagsPresent) w.u32(s.Flags);
            if (b.Flags & Trun::kSampleCompositionOffsetPresent) w.u32(s.CompositionOffset);
        }
    }
    w.bytes(b.Tail);
    return {};
}

template <typename T>
Result<void> encodeBox(T const& b, ByteWriter& w);

template <typename Variant>
Result<void> encodeChildren(std::vector<Variant> const& children, ByteWriter& w) {
    for (auto const& c : children) {
        VD_TRY(std::visit([&](auto const& b) { return encodeBox(b, w); }, c));
    }
    return {};
}
Result<void> encodePayload(Mdia const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}
Result<void> encodePayload(Trak const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}
Result<void> encodePayload(Mvex const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}
Result<void> encodePayload(Moov const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}
Result<void> encodePayload(Traf const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}
Result<void> encodePayload(Moof const& b, ByteWriter& w) {
    return encodeChildren(b.Children, w);
}

template <typename T>
Result<void> encodeBox(T const& b, ByteWriter& w) {
    std::uint64_t const p = payloadSize(b);
    std::uint32_t const hl = headerLength(b.LargeSize, p);
    if (hl == 16) {
        w.u32(1);
        w.u32(typeOf(b));
        w.u64(p + 16);
    } else {
        w.u32(static_cast<std::uint32_t>(p + 8));
        w.u32(typeOf(b));
    }
    return encodePayload(b, w);
}

template <typename T>
Result<T> decodeTop(BoxHeader const& h, std::span<std::byte const> payload) {
    if (h.Type != T::Type) {
        return fail(fmt::format("期望 {}，实际 {}", fourccText(T::Type), fourccText(h.Type)));
    }
    bool interpreted = false;
    return decodeTyped<T>(h, payload, interpreted);
}

template <typename T>
Result<void> encodeTop(T const& b, Bytes& out) {
    out.reserve(out.size() + boxSize(b));
    ByteWriter w(out);
    return encodeBox(b, w);
}

template <typename T, typename Children>
T* firstOf(Children& children) {
    for (auto& c : children) {
        if (auto* p = std::get_if<std::remove_const_t<T>>(&c)) return p;
    }
    return nullptr;
}

template <typename T, typename Children>
std::vector<T*> allOf(Children& children) {
    std::vector<T*> out;
    for (auto& c : children) {
        if (auto* p = std::get_if<std::remove_const_t<T>>(&c)) out.push_back(p);
    }
    return out;
}

// Calls visit(type, payload) for each child box in `payload`, stopping at the
// first header that does not parse or does not fit.
template <typename Visit>
void eachRawChild(std::span<std::byte const> payload, Visit&& visit) {
    ByteReader r(payload);
    while (!r.empty()) {
        auto h = parseBoxHeader(r);
        if (!h || h->Size - h->HeaderLength > r.remaining()) return;
        visit(h->Type, *r.bytes(static_cast<std::size_t>(h->Size - h->HeaderLength)));
    }
}

// The 32-bit count at `offset` of a table's payload; 0 when it is too short.
std::uint32_t countAt(std::span<std::byte const> payload, std::size_t offset) {
    if (payload.size() < offset + 4) return 0;
    ByteReader r(payload.subspan(offset, 4));
    return *r.u32();
}

}  // namespace

std::uint64_t sampleTableEntries(Trak const& trak) {
    std::uint64_t most = 0;
    auto table = [&](FourCC type, std::span<std::byte const> p) {
        // After version and flags: an entry count, or, for 'stsz' and
        // 'stz2', a sample size (field) word and then the sample count.
        if (type == fourcc("stts") || type == fourcc("stsc") || type == fourcc("stco") || type == fourcc("co64")) {
            most = std::max<std::uint64_t>(most, countAt(p, 4));
        } else if (type == fourcc("stsz") || type == fourcc("stz2")) {
            most = std::max<std::uint64_t>(most, countAt(p, 8));
        }
    };
    for (auto const& c : trak.Children) {
        auto const* mdia = std::get_if<Mdia>(&c);
        if (mdia == nullptr) continue;
        for (auto const& m : mdia->Children) {
            auto const* minf = std::get_if<RawBox>(&m);
            if (minf == nullptr || minf->Type != fourcc("minf")) continue;
            eachRawChild(minf->Payload, [&](FourCC type, std::span<std::byte const> p) {
                if (type == fourcc("stbl")) eachRawChild(p, table);
            });
        }
    }
    return most;
}

std::string fourccText(FourCC t) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((t >> (24 - 8 * i)) & 0xFF);
    return s;
}

Result<void> checkBoxHeader(BoxHeader const& h) {
    if (h.Size == 0 && h.HeaderLength == 8) return fail("box size=0（延伸到文件尾）不支持");
    if (h.Size < h.HeaderLength) {
        return fail(fmt::format("box {} 的 size={} 小于头部长度 {}", fourccText(h.Type), h.Size, h.HeaderLength));
    }
    return {};
}

Result<BoxHeader> parseBoxHeader(ByteReader& r) {
    BoxHeader h;
    VD_TRY_ASSIGN(size32, r.u32());
    VD_TRY_ASSIGN(type, r.u32());
    h.Type = type;
    h.Size = size32;
    h.HeaderLength = 8;
    if (size32 == 0) return fail("box size=0（延伸到文件尾）不支持");
    if (size32 == 1) {
        VD_TRY_ASSIGN(size64, r.u64());
        h.Size = size64;
        h.HeaderLength = 16;
    }
    VD_TRY(checkBoxHeader(h));
    return h;
}

Result<Ftyp> decodeFtyp(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Ftyp>(h, payload);
}
Result<Moov> decodeMoov(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Moov>(h, payload);
}
Result<Moof> decodeMoof(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Moof>(h, payload);
}

std::uint64_t encodedSize(Ftyp const& b) {
    return boxSize(b);
}
std::uint64_t encodedSize(Moov const& b) {
    return boxSize(b);
}
std::uint64_t encodedSize(Moof const& b) {
    return boxSize(b);
}

Result<void> encode(Ftyp const& b, Bytes& out) {
    return encodeTop(b, out);
}
Result<void> encode(Moov const& b, Bytes& out) {
    return encodeTop(b, out);
}
Result<void> encode(Moof const& b, Bytes& out) {
    return encodeTop(b, out);
}

Mdhd* Mdia::mdhd() {
    return firstOf<Mdhd>(Children);
}
Tkhd* Trak::tkhd() {
    return firstOf<Tkhd>(Children);
}
Mdia* Trak::mdia() {
    return firstOf<Mdia>(Children);
}
std::vector<Trex*> Mvex::trexes() {
    return allOf<Trex>(Children);
}
void Mvex::addTrex(Trex trex) {
    Children.emplace_back(std::move(trex));
}
Mvhd* Moov::mvhd() {
    return firstOf<Mvhd>(Children);
}
Mvex* Moov::mvex() {
    return firstOf<Mvex>(Children);
}
std::vector<Trak*> Moov::traks() {
    return allOf<Trak>(Children);
}
Tfhd* Traf::tfhd() {
    return firstOf<Tfhd>(Children);
}
Tfdt* Traf::tfdt() {
    return firstOf<Tfdt>(Children);
}
Tfdt const* Traf::tfdt() const {
    return firstOf<Tfdt const>(Children);
}
Mfhd* Moof::mfhd() {
    return firstOf<Mfhd>(Children);
}
std::vector<Traf*> Moof::trafs() {
    return allOf<Traf>(Children);
}
std::vector<Traf const*> Moof::trafs() const {
    return allOf<Traf const>(Children);
}

void Moov::addTrak(Trak trak) {
    std::size_t last = Children.size();
    for (std::size_t i = 0; i < Children.size(); ++i) {
        if (std::holds_alternative<Trak>(Children[i])) last = i;
    }
    if (last == Children.size() || last == 0 || last + 1 == Children.size()) {
        Children.emplace_back(std::move(trak));
    } else {
        Children.emplace(Children.begin() + static_cast<std::ptrdiff_t>(last + 1), std::move(trak));
    }
}

}  // namespace vd::mux
