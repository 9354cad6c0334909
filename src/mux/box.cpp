/*
 * Turns MP4-style boxes into typed C++ values and back again, keeping any box it cannot interpret
 * as raw bytes so that it can be written out unchanged. Each box type has one fields()
 * description, and it is walked three ways: Reader fills a box from bytes, Sizer counts the
 * payload bytes it will take, and Writer emits them. Decoding goes from parseBoxHeader through
 * decodeChildren and decodeChild to decodeTyped, and a box whose description answers false is kept
 * as a RawBox. Encoding sizes each box before writing its header, so Sizer and Writer must walk a
 * description identically. The accessors at the end return the first or every child of a given
 * type, or null or an empty vector when there is none.
 */
#include "mux/box.h"

#include <algorithm>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace vd::mux {

namespace {

// Largest value a 32-bit size or time field can hold; payloads and times above it need the 64-bit
// forms.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Most typed boxes have one type; a few (sample entries, the Dolby Vision
// record) stand for several and carry the one they were read with.
template <typename T>
concept RuntimeTyped = requires(FourCC t) {
    { T::claims(t) } -> std::same_as<bool>;
};

// Picks the type test for a variant alternative: the runtime claims() list when T has one, else
// equality with its fixed T::Type.
template <typename T>
bool claimsType(FourCC type) {
    if constexpr (RuntimeTyped<T>) {
        return T::claims(type);
    } else {
        return type == T::Type;
    }
}

// Runtime-typed boxes and RawBox hold the type they were read with; every other box writes its
// compile-time type.
template <typename T>
FourCC typeOf(T const& b) {
    if constexpr (RuntimeTyped<T> || std::is_same_v<T, RawBox>) {
        return b.Type;
    } else {
        return T::Type;
    }
}

// Uses a 16-byte header when the input had one, or when payload plus an 8-byte header overflows 32
// bits. For example, a payload of 0xFFFFFFF8 bytes plus 8 gives 0x100000000, which exceeds kMax32,
// so 16 is chosen.
std::uint32_t headerLength(bool large, std::uint64_t payload) {
    return (large || payload + 8 > kMax32) ? 16 : 8;
}

// Each box's payload is described once, by fields(): the order of its
// fields, which are present under which flags and how wide a time is. Three
// walkers go through that description: Reader decodes, Sizer counts the
// bytes an encoding takes, Writer encodes. A description answers true when
// the box is interpreted, false when it must be kept raw (a version whose
// layout is not known here); walking it again over a decoded box gives the
// same answer.

template <typename Variant>
Result<void> decodeChildren(ByteReader& r, std::vector<Variant>& out, std::size_t stopBelow = 1);
// Declared ahead of the walkers because Sizer and Writer recurse into child boxes through them.
template <typename T>
std::uint64_t boxSize(T const& b);
template <typename T>
Result<void> encodeBox(T const& b, ByteWriter& w);

// A walker's own failures name the box being walked; the failure of a child
// is passed up with each enclosing box named in turn.
class Reader {
public:
    // Holds the byte cursor by reference, so each field read advances the payload shared with the
    // caller. type_ only names the box in error messages.
    Reader(ByteReader& r, FourCC type) : r_(r), type_(type) {}

    Result<void> u8(std::uint8_t& v) { return read(v, 1, &ByteReader::u8); }
    Result<void> u16(std::uint16_t& v) { return read(v, 2, &ByteReader::u16); }
    Result<void> u24(std::uint32_t& v) { return read(v, 3, &ByteReader::u24); }
    Result<void> u32(std::uint32_t& v) { return read(v, 4, &ByteReader::u32); }
    Result<void> u64(std::uint64_t& v) { return read(v, 8, &ByteReader::u64); }
    // The version is the top byte of the 32-bit word and the flags are its low 24 bits.
    Result<void> versionFlags(std::uint8_t& version, std::uint32_t& flags) {
        std::uint32_t vf = 0;
        VD_TRY(u32(vf));
        version = static_cast<std::uint8_t>(vf >> 24);
        flags = vf & 0xFFFFFF;
        return {};
    }
    // 64 bits in version 1, else 32.
    Result<void> time(std::uint8_t version, std::uint64_t& v, FourCC) {
        if (version == 1) return u64(v);
        // Version 0 (and any other non-1 version that reaches here) reads 32 bits and widens them
        // into the 64-bit field.
        return read(v, 4, &ByteReader::u32);
    }
    Result<void> fixed(Bytes& b, std::size_t n, FourCC) {
        // need() is checked first, so dereferencing the bytes() result cannot see a failed read.
        VD_TRY(need(n));
        auto view = *r_.bytes(n);
        b.assign(view.begin(), view.end());
        return {};
    }
    // A 24-bit length, then that many bytes.
    Result<void> sized24(Bytes& b) {
        std::uint32_t n = 0;
        VD_TRY(u24(n));
        // Checks the declared length against the bytes left before copying, so a bad length fails
        // with the box named instead of running past the payload.
        if (n > r_.remaining()) {
            return fail(
                fmt::format("{} 不完整：声明 {} 字节的数据，只剩 {} 字节", fourccText(type_), n, r_.remaining()));
        }
        return fixed(b, n, type_);
    }
    // An 8-bit length, then that many bytes.
    Result<void> sized8(Bytes& b) {
        std::uint8_t n = 0;
        VD_TRY(u8(n));
        if (n > r_.remaining()) {
            return fail(
                fmt::format("{} 不完整：声明 {} 字节的数据，只剩 {} 字节", fourccText(type_), n, r_.remaining()));
        }
        return fixed(b, n, type_);
    }
    // Four-character codes up to the last whole one.
    Result<void> brands(std::vector<FourCC>& list) {
        while (r_.remaining() >= 4) list.push_back(*r_.u32());
        return {};
    }
    Result<void> samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample>& list);
    // `count` records, each at least `least` bytes, each walked by `each`.
    // The count comes from the file: it is checked against the bytes present
    // before anything is reserved for it.
    template <typename Record, typename Each>
    Result<void> records(std::vector<Record>& list, std::uint64_t count, std::size_t least, Each&& each) {
        // count is 64-bit and least is small, so the product stays exact for any 32-bit count. A
        // count of 1,000,000 with 12-byte records needs 12,000,000 bytes, and it fails here before
        // the resize allocates anything.
        if (count * least > r_.remaining()) {
            return fail(fmt::format("{} 不完整：声明 {} 项，每项至少 {} 字节，只剩 {} 字节", fourccText(type_), count,
                                    least, r_.remaining()));
        }
        list.resize(static_cast<std::size_t>(count));
        // Each record may still fail on its own reads when a variable part runs past the end;
        // least is only a lower bound.
        for (auto& e : list) VD_TRY(each(*this, e));
        return {};
    }
    // Records up to the end of the payload.
    template <typename Record, typename Each>
    Result<void> recordsToEnd(std::vector<Record>& list, Each&& each) {
        while (!r_.empty()) {
            std::size_t const at = r_.position();
            VD_TRY(each(*this, list.emplace_back()));
            // Fails when a record consumed nothing, which would otherwise loop forever on the same
            // bytes.
            if (r_.position() == at) return fail(fmt::format("{} 的记录没有长度", fourccText(type_)));
        }
        return {};
    }
    Result<void> tail(Bytes& b) {
        // Takes every remaining byte, so a description calls it last to keep bytes the layout does
        // not cover.
        b = r_.rest();
        return {};
    }
    template <typename Variant>
    Result<void> children(std::vector<Variant>& list) {
        // Wraps a child failure with this box's name, building the chain of enclosing boxes
        // described above.
        if (auto r = decodeChildren(r_, list); !r) {
            return fail(fmt::format("解析 {} 失败", fourccText(type_)), std::move(r.error()));
        }
        return {};
    }
    // Children, then fewer bytes than a box header as the tail: some writers
    // end a sample entry with four zero bytes.
    template <typename Variant>
    Result<void> entryChildren(std::vector<Variant>& list, Bytes& tailBytes) {
        // Stop threshold 8: decoding stops once fewer bytes than a box header remain, and those
        // bytes become tailBytes instead of a failed header parse.
        if (auto r = decodeChildren(r_, list, 8); !r) {
            return fail(fmt::format("解析 {} 失败", fourccText(type_)), std::move(r.error()));
        }
        return tail(tailBytes);
    }

private:
    // Every fixed-width read goes through this check, so a short payload gives a message with the
    // box type and counts.
    Result<void> need(std::size_t n) const {
        if (n <= r_.remaining()) return {};
        return fail(fmt::format("{} 不完整：需要 {} 字节，只剩 {} 字节", fourccText(type_), n, r_.remaining()));
    }
    template <typename T, typename U>
    Result<void> read(T& to, std::size_t n, Result<U> (ByteReader::*get)()) {
        VD_TRY(need(n));
        // Casts the reader's result type into the destination width, for example a u32 read into a
        // 64-bit time.
        to = static_cast<T>(*(r_.*get)());
        return {};
    }
    ByteReader& r_;
    FourCC type_;
};

// Adds up the bytes Writer would emit for the same description without touching data. Its counts
// must match Writer's output exactly, because encodeBox writes this total into the header before
// the payload.
class Sizer {
public:
    Result<void> u8(std::uint8_t) { return add(1); }
    Result<void> u16(std::uint16_t) { return add(2); }
    Result<void> u24(std::uint32_t) { return add(3); }
    Result<void> u32(std::uint32_t) { return add(4); }
    Result<void> u64(std::uint64_t) { return add(8); }
    Result<void> versionFlags(std::uint8_t, std::uint32_t) { return add(4); }
    // Matches Writer::time: 8 bytes for version 1, 4 otherwise.
    Result<void> time(std::uint8_t version, std::uint64_t, FourCC) { return add(version == 1 ? 8 : 4); }
    Result<void> fixed(Bytes const& b, std::size_t, FourCC) { return add(b.size()); }
    Result<void> sized24(Bytes const& b) { return add(3 + b.size()); }
    Result<void> sized8(Bytes const& b) { return add(1 + b.size()); }
    Result<void> brands(std::vector<FourCC> const& list) { return add(4 * list.size()); }
    Result<void> samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample> const&);
    template <typename Record, typename Each>
    Result<void> records(std::vector<Record> const& list, std::uint64_t, std::size_t, Each&& each) {
        // Counts the records in the list and ignores the declared count; Writer fails when the two
        // differ, so a mismatch never reaches the output.
        for (auto const& e : list) (void)each(*this, e);
        return {};
    }
    template <typename Record, typename Each>
    Result<void> recordsToEnd(std::vector<Record> const& list, Each&& each) {
        for (auto const& e : list) (void)each(*this, e);
        return {};
    }
    Result<void> tail(Bytes const& b) { return add(b.size()); }
    template <typename Variant>
    Result<void> children(std::vector<Variant> const& list) {
        // Each child is counted with its own header through boxSize, which recurses into that
        // child's description.
        for (auto const& c : list) n += std::visit([](auto const& b) { return boxSize(b); }, c);
        return {};
    }
    template <typename Variant>
    Result<void> entryChildren(std::vector<Variant> const& list, Bytes const& tailBytes) {
        (void)children(list);
        return tail(tailBytes);
    }

    // Running total of payload bytes, read by payloadSize after the walk.
    std::uint64_t n = 0;

private:
    Result<void> add(std::uint64_t bytes) {
        n += bytes;
        return {};
    }
};

// Emits a description's fields into the output. Unlike Sizer it checks that each value fits its
// encoded width, so a value that would change on the way out fails instead.
class Writer {
public:
    Writer(ByteWriter& w, FourCC type) : w_(w), type_(type) {}

    Result<void> u8(std::uint8_t v) {
        w_.u8(v);
        return {};
    }
    Result<void> u16(std::uint16_t v) {
        w_.u16(v);
        return {};
    }
    Result<void> u24(std::uint32_t v) {
        // Rejects values that need more than 24 bits rather than silently dropping the top byte.
        if (v > 0xFFFFFF) return fail(fmt::format("{} 的 24 位字段值 {} 超出范围", fourccText(type_), v));
        w_.u24(v);
        return {};
    }
    Result<void> u32(std::uint32_t v) {
        w_.u32(v);
        return {};
    }
    Result<void> u64(std::uint64_t v) {
        w_.u64(v);
        return {};
    }
    Result<void> versionFlags(std::uint8_t version, std::uint32_t flags) {
        // Flags are masked to 24 bits so they cannot spill into the version byte.
        return u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
    }
    Result<void> time(std::uint8_t version, std::uint64_t v, FourCC type) {
        if (version == 1) return u64(v);
        // A version 0 box cannot carry a time of 2^32 or more; raising the version to 1 is the way
        // to keep such a value.
        if (v > kMax32) return fail(fmt::format("{} version 0 的时间值 {} 超出 32 位", fourccText(type), v));
        return u32(static_cast<std::uint32_t>(v));
    }
    Result<void> fixed(Bytes const& b, std::size_t n, FourCC type) {
        // Fixed fields must be exactly the width the layout reserves; otherwise every later field
        // would shift.
        if (b.size() != n) return fail(fmt::format("{} 的定长字段有 {} 字节，应为 {}", fourccText(type), b.size(), n));
        return tail(b);
    }
    Result<void> sized24(Bytes const& b) {
        // Clamping to 0x1000000 (one past the 24-bit maximum) keeps the cast from wrapping, so
        // oversized data fails in u24. A 0x1000005-byte block becomes 0x1000000 and is rejected
        // instead of being written as length 5.
        VD_TRY(u24(static_cast<std::uint32_t>(std::min<std::size_t>(b.size(), 0x1000000))));
        return tail(b);
    }
    Result<void> sized8(Bytes const& b) {
        // An 8-bit length holds at most 255; longer data fails here.
        if (b.size() > 0xFF) return fail(fmt::format("{} 的 8 位长度放不下 {} 字节", fourccText(type_), b.size()));
        w_.u8(static_cast<std::uint8_t>(b.size()));
        return tail(b);
    }
    Result<void> brands(std::vector<FourCC> const& list) {
        for (FourCC brand : list) w_.u32(brand);
        return {};
    }
    Result<void> samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample> const& list);
    template <typename Record, typename Each>
    Result<void> records(std::vector<Record> const& list, std::uint64_t count, std::size_t, Each&& each) {
        // The count field has already been written from the box, so the list must agree with it or
        // a reader would misparse the table.
        if (list.size() != count) {
            return fail(fmt::format("{} 声明 {} 项，表中有 {} 项", fourccText(type_), count, list.size()));
        }
        for (auto const& e : list) VD_TRY(each(*this, e));
        return {};
    }
    template <typename Record, typename Each>
    Result<void> recordsToEnd(std::vector<Record> const& list, Each&& each) {
        for (auto const& e : list) VD_TRY(each(*this, e));
        return {};
    }
    Result<void> tail(Bytes const& b) {
        w_.bytes(b);
        return {};
    }
    template <typename Variant>
    Result<void> children(std::vector<Variant> const& list) {
        // Stops at the first child that fails to encode, leaving a partly written buffer behind
        // with the error.
        for (auto const& c : list) VD_TRY(std::visit([&](auto const& b) { return encodeBox(b, w_); }, c));
        return {};
    }
    template <typename Variant>
    Result<void> entryChildren(std::vector<Variant> const& list, Bytes const& tailBytes) {
        VD_TRY(children(list));
        return tail(tailBytes);
    }

private:
    ByteWriter& w_;
    FourCC type_;
};

// The fields a 'trun' gives each sample, in their order.
constexpr std::pair<std::uint32_t, std::uint32_t TrunSample::*> kTrunSampleFields[] = {
    {Trun::kSampleDurationPresent, &TrunSample::Duration},
    {Trun::kSampleSizePresent, &TrunSample::Size},
    {Trun::kSampleFlagsPresent, &TrunSample::Flags},
    {Trun::kSampleCompositionOffsetPresent, &TrunSample::CompositionOffset},
};

// Each present per-sample field adds 4 bytes. With duration and size flags set, a sample takes 8
// bytes, so 100 samples take 800.
std::size_t trunSampleBytes(std::uint32_t flags) {
    std::size_t n = 0;
    for (auto const& [bit, field] : kTrunSampleFields)
        if (flags & bit) n += 4;
    return n;
}

Result<void> Reader::samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample>& list) {
    std::size_t const per = trunSampleBytes(flags);
    // With no per-sample field flagged, the sample table has no bytes and the list is left as it
    // is.
    if (per == 0) return {};
    // The count comes from the file: check it against the bytes present
    // before reserving anything for it.
    if (std::uint64_t{count} * per > r_.remaining())
        return fail(fmt::format("trun 声明 {} 个样本，数据只有 {} 字节", count, r_.remaining()));
    // Each sample field is read without its own check, which the product test just above makes
    // safe.
    list.resize(count);
    for (auto& s : list)
        for (auto const& [bit, field] : kTrunSampleFields)
            if (flags & bit) s.*field = *r_.u32();
    return {};
}

Result<void> Sizer::samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample> const&) {
    // Uses the declared count, not the list size; Writer::samples fails if they differ, so the
    // header size never disagrees with the bytes written.
    return add(std::uint64_t{count} * trunSampleBytes(flags));
}

Result<void> Writer::samples(std::uint32_t flags, std::uint32_t count, std::vector<TrunSample> const& list) {
    // Mirrors Reader::samples: no flagged fields means nothing to write, whatever the list holds.
    if (trunSampleBytes(flags) == 0) return {};
    if (list.size() != count) return fail(fmt::format("trun sample_count {} 与样本表 {} 项不符", count, list.size()));
    for (auto const& s : list)
        for (auto const& [bit, field] : kTrunSampleFields)
            if (flags & bit) w_.u32(s.*field);
    return {};
}

// A description takes the box as it is walked: writable for Reader, const
// for the other two.
template <typename B, typename T>
concept BoxOf = std::same_as<std::remove_const_t<B>, T>;

template <typename W, BoxOf<Ftyp> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.u32(b.MajorBrand));
    VD_TRY(w.u32(b.MinorVersion));
    // Brands take the whole 4-byte codes that remain, and any 1 to 3 leftover bytes go to Tail.
    VD_TRY(w.brands(b.CompatibleBrands));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Mvhd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    // Versions above 1 stop after version and flags, so the box is kept raw with its full payload.
    if (b.Version > 1) return false;
    VD_TRY(w.time(b.Version, b.CreationTime, Mvhd::Type));
    VD_TRY(w.time(b.Version, b.ModificationTime, Mvhd::Type));
    VD_TRY(w.u32(b.Timescale));
    VD_TRY(w.time(b.Version, b.Duration, Mvhd::Type));
    VD_TRY(w.fixed(b.Middle, 76, Mvhd::Type));  // rate, volume, reserved, matrix, pre_defined
    VD_TRY(w.u32(b.NextTrackId));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Tkhd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    // Tkhd keeps only its leading fields typed; everything after Duration goes into Tail.
    if (b.Version > 1) return false;
    VD_TRY(w.time(b.Version, b.CreationTime, Tkhd::Type));
    VD_TRY(w.time(b.Version, b.ModificationTime, Tkhd::Type));
    VD_TRY(w.u32(b.TrackId));
    VD_TRY(w.u32(b.Reserved));
    VD_TRY(w.time(b.Version, b.Duration, Tkhd::Type));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Mdhd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY(w.time(b.Version, b.CreationTime, Mdhd::Type));
    VD_TRY(w.time(b.Version, b.ModificationTime, Mdhd::Type));
    VD_TRY(w.u32(b.Timescale));
    VD_TRY(w.time(b.Version, b.Duration, Mdhd::Type));
    VD_TRY(w.tail(b.Tail));
    return true;
}

// 'trex', 'mfhd' and 'tfhd' have one layout whatever their version, so any
// version is interpreted.
template <typename W, BoxOf<Trex> B>
Result<bool> fields(W& w, B& b) {
    // Version and flags are still read and written so they survive, but they do not change the
    // layout.
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    VD_TRY(w.u32(b.TrackId));
    VD_TRY(w.u32(b.DefaultSampleDescriptionIndex));
    VD_TRY(w.u32(b.DefaultSampleDuration));
    VD_TRY(w.u32(b.DefaultSampleSize));
    VD_TRY(w.u32(b.DefaultSampleFlags));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Mfhd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    VD_TRY(w.u32(b.SequenceNumber));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Tfhd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    VD_TRY(w.u32(b.TrackId));
    // Each optional field exists only when its flag bit is set, in this order; flags read from the
    // file drive the same walk on output.
    if (b.Flags & Tfhd::kBaseDataOffsetPresent) VD_TRY(w.u64(b.BaseDataOffset));
    if (b.Flags & Tfhd::kSampleDescriptionIndexPresent) VD_TRY(w.u32(b.SampleDescriptionIndex));
    if (b.Flags & Tfhd::kDefaultSampleDurationPresent) VD_TRY(w.u32(b.DefaultSampleDuration));
    if (b.Flags & Tfhd::kDefaultSampleSizePresent) VD_TRY(w.u32(b.DefaultSampleSize));
    if (b.Flags & Tfhd::kDefaultSampleFlagsPresent) VD_TRY(w.u32(b.DefaultSampleFlags));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Tfdt> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    // Version 0 has a 32-bit decode time and version 1 a 64-bit one, through time().
    if (b.Version > 1) return false;
    VD_TRY(w.time(b.Version, b.BaseMediaDecodeTime, Tfdt::Type));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Trun> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY(w.u32(b.SampleCount));
    // The data offset and first sample flags come between the count and the sample table only when
    // flagged.
    if (b.Flags & Trun::kDataOffsetPresent) VD_TRY(w.u32(b.DataOffset));
    if (b.Flags & Trun::kFirstSampleFlagsPresent) VD_TRY(w.u32(b.FirstSampleFlags));
    // SampleCount doubles as the table length, so Writer fails if Samples was resized without
    // updating it.
    VD_TRY(w.samples(b.Flags, b.SampleCount, b.Samples));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Hdlr> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    // Only version 0 is interpreted; the rest of the payload after the handler type, such as the
    // name, stays in Tail.
    if (b.Version != 0) return false;
    VD_TRY(w.u32(b.PreDefined));
    VD_TRY(w.u32(b.HandlerType));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Elst> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version > 1) return false;
    VD_TRY(w.u32(b.EntryCount));
    std::uint8_t const version = b.Version;
    // A version 1 entry is 8+8+4 = 20 bytes and a version 0 entry is 4+4+4 = 12. The version is
    // captured by value so the lambda can use it with each walker.
    VD_TRY(w.records(b.Entries, b.EntryCount, version == 1 ? 20 : 12, [version](auto& f, auto& e) -> Result<void> {
        VD_TRY(f.time(version, e.SegmentDuration, Elst::Type));
        VD_TRY(f.time(version, e.MediaTime, Elst::Type));
        return f.u32(e.MediaRate);
    }));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Stsd> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version != 0) return false;
    // The entry count is kept as read; children are decoded to the end of the payload whatever it
    // says.
    VD_TRY(w.u32(b.EntryCount));
    VD_TRY(w.children(b.Children));
    return true;
}

template <typename W, BoxOf<VisualSampleEntry> B>
Result<bool> fields(W& w, B& b) {
    // The 78-byte fixed head precedes the child boxes, and its fields are kept opaque.
    VD_TRY(w.fixed(b.Head, 78, b.Type));
    VD_TRY(w.entryChildren(b.Children, b.Tail));
    return true;
}

template <typename W, BoxOf<AudioSampleEntry> B>
Result<bool> fields(W& w, B& b) {
    // The 8-byte head comes before the 16-bit sound version, which picks the layout; only version
    // 0, with 18 further fixed bytes, is interpreted.
    VD_TRY(w.fixed(b.Head, 8, b.Type));
    VD_TRY(w.u16(b.Version));
    if (b.Version != 0) return false;
    VD_TRY(w.fixed(b.Rest, 18, b.Type));
    VD_TRY(w.entryChildren(b.Children, b.Tail));
    return true;
}

template <typename W, BoxOf<DolbyVisionConfig> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.u8(b.VersionMajor));
    VD_TRY(w.u8(b.VersionMinor));
    VD_TRY(w.u16(b.Bits));
    VD_TRY(w.u8(b.Compatibility));
    // The record is 1+1+2+1+19 = 24 fixed bytes, and anything after goes into Tail.
    VD_TRY(w.fixed(b.Reserved, 19, b.Type));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Dfla> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version != 0) return false;
    // Metadata blocks, each a header byte and a 24-bit-length body, repeat until the payload ends.
    VD_TRY(w.recordsToEnd(b.Blocks, [](auto& f, auto& block) -> Result<void> {
        VD_TRY(f.u8(block.Header));
        return f.sized24(block.Data);
    }));
    return true;
}

template <typename W, BoxOf<Dec3> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.u16(b.Head));
    // The record count comes from the box's own independentSubstreams() after Head is set. Each
    // record is a 24-bit field plus one more byte only when dependentSubstreams() is positive,
    // hence the minimum of 3.
    VD_TRY(w.records(b.Substreams, b.independentSubstreams(), 3, [](auto& f, auto& s) -> Result<void> {
        VD_TRY(f.u24(s.Bits));
        if (s.dependentSubstreams() > 0) VD_TRY(f.u8(s.ChanLocLow));
        return {};
    }));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<Dac3> B>
Result<bool> fields(W& w, B& b) {
    // The whole config is one 24-bit field; longer payloads keep their extra bytes in Tail.
    VD_TRY(w.u24(b.Bits));
    VD_TRY(w.tail(b.Tail));
    return true;
}

template <typename W, BoxOf<DataBox> B>
Result<bool> fields(W& w, B& b) {
    // Everything after the type indicator and locale is the value, held as raw bytes.
    VD_TRY(w.u32(b.TypeIndicator));
    VD_TRY(w.u32(b.Locale));
    VD_TRY(w.tail(b.Value));
    return true;
}

template <typename W, BoxOf<Meta> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    // Only version 0 with no flags is interpreted; any other header keeps the box raw.
    if (b.Version != 0 || b.Flags != 0) return false;
    VD_TRY(w.children(b.Children));
    return true;
}

template <typename W, BoxOf<Chpl> B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.versionFlags(b.Version, b.Flags));
    if (b.Version > 1) return false;
    // Version 1 has 4 extra bytes before the 8-bit count.
    if (b.Version == 1) VD_TRY(w.u32(b.Reserved));
    VD_TRY(w.u8(b.Count));
    // Each chapter is at least 9 bytes: an 8-byte start and the 1-byte title length.
    VD_TRY(w.records(b.Entries, b.Count, 9, [](auto& f, auto& e) -> Result<void> {
        VD_TRY(f.u64(e.Start));
        return f.sized8(e.Title);
    }));
    return true;
}

// Containers: their payload is their children.
template <typename B>
concept Container = BoxOf<B, Moov> || BoxOf<B, Trak> || BoxOf<B, Edts> || BoxOf<B, Mdia> || BoxOf<B, Minf> ||
    BoxOf<B, Stbl> || BoxOf<B, Mvex> || BoxOf<B, Moof> || BoxOf<B, Traf> || BoxOf<B, Udta> || BoxOf<B, Ilst> ||
    BoxOf<B, IlstItem>;

// Containers have no version or flags, so every byte of the payload is parsed as child boxes.
template <typename W, Container B>
Result<bool> fields(W& w, B& b) {
    VD_TRY(w.children(b.Children));
    return true;
}

RawBox rawBox(BoxHeader const& h, std::span<std::byte const> payload) {
    // Remembers a 16-byte header so a raw box is written back in the same header form.
    return RawBox{h.Type, h.HeaderLength == 16, Bytes(payload.begin(), payload.end())};
}

// Decodes a typed box; false from its description is reported through
// `interpreted`.
template <typename T>
Result<T> decodeTyped(BoxHeader const& h, std::span<std::byte const> payload, bool& interpreted) {
    T box;
    // The type is set before walking so error messages and the later encode use the code that was
    // read.
    if constexpr (RuntimeTyped<T>) box.Type = h.Type;
    box.LargeSize = h.HeaderLength == 16;
    ByteReader r(payload);
    Reader reader(r, h.Type);
    // A failure from the walk propagates, while a false answer only clears interpreted and the
    // partly filled box is still returned.
    VD_TRY_ASSIGN(ok, fields(reader, box));
    interpreted = ok;
    return box;
}

// Tries each typed alternative of the child variant in turn; the last
// alternative is always RawBox and takes whatever no typed box claims.
template <typename Variant, std::size_t I = 0>
Result<Variant> decodeChild(BoxHeader const& h, std::span<std::byte const> payload) {
    using T = std::variant_alternative_t<I, Variant>;
    // Recursion ends at RawBox, so every header decodes to some alternative, and a Variant that
    // does not end in RawBox would not compile.
    if constexpr (std::is_same_v<T, RawBox>) {
        return Variant{rawBox(h, payload)};
    } else {
        if (!claimsType<T>(h.Type)) return decodeChild<Variant, I + 1>(h, payload);
        bool interpreted = false;
        VD_TRY_ASSIGN(box, decodeTyped<T>(h, payload, interpreted));
        // An uninterpreted version falls back to the raw bytes, not the partly read typed box.
        if (!interpreted) return Variant{rawBox(h, payload)};
        return Variant{std::move(box)};
    }
}

// Decodes children while at least `stopBelow` bytes are left.
template <typename Variant>
Result<void> decodeChildren(ByteReader& r, std::vector<Variant>& out, std::size_t stopBelow) {
    while (r.remaining() >= stopBelow) {
        std::size_t const at = r.position();
        VD_TRY_ASSIGN(h, parseBoxHeader(r));
        // checkBoxHeader already guaranteed Size >= HeaderLength, so this subtraction cannot wrap.
        if (h.Size - h.HeaderLength > r.remaining()) {
            return fail(fmt::format("子 box {} @{} 大小 {} 超出父 box", fourccText(h.Type), at, h.Size));
        }
        // The payload span is carved out here, so a child's reader can never read past its own
        // end.
        VD_TRY_ASSIGN(payload, r.bytes(static_cast<std::size_t>(h.Size - h.HeaderLength)));
        // Moved straight out of the result: GCC 12 sees through a named copy
        // of the variant and warns of members it thinks uninitialised.
        auto child = decodeChild<Variant>(h, payload);
        if (!child) return tl::unexpected(std::move(child).error());
        out.push_back(*std::move(child));
    }
    return {};
}

// Encoding keeps the 64-bit header form when the input used it.

std::uint64_t payloadSize(RawBox const& b) {
    return b.Payload.size();
}
template <typename T>
std::uint64_t payloadSize(T const& b) {
    // The description is walked over a const box, so Sizer only observes it.
    Sizer sizer;
    (void)fields(sizer, b);  // counting cannot fail
    return sizer.n;
}

template <typename T>
std::uint64_t boxSize(T const& b) {
    std::uint64_t const p = payloadSize(b);
    // The header size depends on the payload size, so the payload is counted first.
    return headerLength(b.LargeSize, p) + p;
}

Result<void> encodePayload(RawBox const& b, ByteWriter& w) {
    w.bytes(b.Payload);
    return {};
}
template <typename T>
Result<void> encodePayload(T const& b, ByteWriter& w) {
    Writer writer(w, typeOf(b));
    // The interpreted flag is dropped: a false answer still wrote exactly what Sizer counted for
    // the same walk.
    return fields(writer, b).map([](bool) {});
}

template <typename T>
Result<void> encodeBox(T const& b, ByteWriter& w) {
    std::uint64_t const p = payloadSize(b);
    std::uint32_t const hl = headerLength(b.LargeSize, p);
    // The 64-bit form is marked by size 1, followed by the type and the full size including the
    // 16-byte header.
    if (hl == 16) {
        w.u32(1);
        w.u32(typeOf(b));
        w.u64(p + 16);
    } else {
        // The 8-byte form stores the payload plus 8; headerLength already ensured this fits in 32
        // bits.
        w.u32(static_cast<std::uint32_t>(p + 8));
        w.u32(typeOf(b));
    }
    return encodePayload(b, w);
}

template <typename T>
Result<T> decodeTop(BoxHeader const& h, std::span<std::byte const> payload) {
    // Rejects a header whose type does not match the requested top-level box before any decoding.
    if (h.Type != T::Type) {
        return fail(fmt::format("期望 {}，实际 {}", fourccText(T::Type), fourccText(h.Type)));
    }
    // The descriptions of Ftyp and the containers always answer true, so the flag is not needed at
    // top level.
    bool interpreted = false;
    return decodeTyped<T>(h, payload, interpreted);
}

template <typename T>
Result<void> encodeTop(T const& b, Bytes& out) {
    // Reserving the computed size first means the buffer grows once for the whole tree.
    out.reserve(out.size() + boxSize(b));
    ByteWriter w(out);
    return encodeBox(b, w);
}

// remove_const lets a const T look up the non-const alternative in a const children vector.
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

// The 32-bit count at `offset` of a table's payload; 0 when it is too short.
std::uint32_t countAt(std::span<std::byte const> payload, std::size_t offset) {
    // Payloads too short to hold the count add nothing rather than failing.
    if (payload.size() < offset + 4) return 0;
    ByteReader r(payload.subspan(offset, 4));
    return *r.u32();
}

}  // namespace

// Returns the largest entry or sample count found in any sample table of the track, or 0 if there
// are none. Only tables held as RawBox under mdia/minf/stbl are read, straight from their payload
// bytes.
std::uint64_t sampleTableEntries(Trak const& trak) {
    std::uint64_t most = 0;
    auto table = [&](FourCC type, std::span<std::byte const> p) {
        // After version and flags: an entry count, or, for 'stsz' and
        // 'stz2', a sample size (field) word and then the sample count.
        if (type == fourcc("stts") || type == fourcc("stsc") || type == fourcc("stco") || type == fourcc("co64")) {
            most = std::max<std::uint64_t>(most, countAt(p, 4));
        } else if (type == fourcc("stsz") || type == fourcc("stz2")) {
            // These tables have a 4-byte word between the version/flags and the count, so it sits
            // at offset 8.
            most = std::max<std::uint64_t>(most, countAt(p, 8));
        }
    };
    for (auto const& c : trak.Children) {
        auto const* mdia = std::get_if<Mdia>(&c);
        if (mdia == nullptr) continue;
        for (auto const& m : mdia->Children) {
            auto const* minf = std::get_if<Minf>(&m);
            if (minf == nullptr) continue;
            for (auto const& s : minf->Children) {
                auto const* stbl = std::get_if<Stbl>(&s);
                if (stbl == nullptr) continue;
                for (auto const& t : stbl->Children) {
                    if (auto const* raw = std::get_if<RawBox>(&t)) table(raw->Type, raw->Payload);
                }
            }
        }
    }
    return most;
}

std::string fourccText(FourCC t) {
    std::string s(4, ' ');
    // Takes the top byte first, so the text reads in the order the code is stored in the file.
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((t >> (24 - 8 * i)) & 0xFF);
    return s;
}

Result<void> checkBoxHeader(BoxHeader const& h) {
    // Size 0 with an 8-byte header is the extends-to-end form, which is rejected. A 64-bit size of
    // 0 instead fails the next check.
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
    // Rejected before the 64-bit path so a zero size never reaches checkBoxHeader as a 32-bit
    // value.
    if (size32 == 0) return fail("box size=0（延伸到文件尾）不支持");
    // Size 1 means the real 64-bit size follows the type, making the header 16 bytes.
    if (size32 == 1) {
        VD_TRY_ASSIGN(size64, r.u64());
        h.Size = size64;
        h.HeaderLength = 16;
    }
    VD_TRY(checkBoxHeader(h));
    return h;
}

// Public entry points: each one checks the header type, then decodes the payload into the typed
// box.
Result<Ftyp> decodeFtyp(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Ftyp>(h, payload);
}
Result<Moov> decodeMoov(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Moov>(h, payload);
}
Result<Moof> decodeMoof(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Moof>(h, payload);
}

Result<Udta> decodeUdta(BoxHeader const& h, std::span<std::byte const> payload) {
    return decodeTop<Udta>(h, payload);
}

// The size is the full box including its header, and it is the same count encode() writes into
// that header.
std::uint64_t encodedSize(Ftyp const& b) {
    return boxSize(b);
}
std::uint64_t encodedSize(Moov const& b) {
    return boxSize(b);
}
std::uint64_t encodedSize(Moof const& b) {
    return boxSize(b);
}
std::uint64_t encodedSize(Udta const& b) {
    return boxSize(b);
}

// Appends the box to out without clearing what is already there.
Result<void> encode(Ftyp const& b, Bytes& out) {
    return encodeTop(b, out);
}
Result<void> encode(Moov const& b, Bytes& out) {
    return encodeTop(b, out);
}
Result<void> encode(Moof const& b, Bytes& out) {
    return encodeTop(b, out);
}
Result<void> encode(Udta const& b, Bytes& out) {
    return encodeTop(b, out);
}

// One sample-entry type stands for all of these codes, and the code actually read is kept in its
// Type field.
bool DolbyVisionConfig::claims(FourCC type) {
    return type == fourcc("dvcC") || type == fourcc("dvvC") || type == fourcc("dvwC");
}
bool VisualSampleEntry::claims(FourCC type) {
    for (FourCC t : {fourcc("avc1"), fourcc("avc3"), fourcc("hvc1"), fourcc("hev1"), fourcc("dvh1"), fourcc("dvhe"),
                     fourcc("dva1"), fourcc("dvav"), fourcc("av01"), fourcc("dav1")}) {
        if (type == t) return true;
    }
    return false;
}
bool AudioSampleEntry::claims(FourCC type) {
    for (FourCC t : {fourcc("mp4a"), fourcc("ec-3"), fourcc("ac-3"), fourcc("fLaC"), fourcc("Opus")}) {
        if (type == t) return true;
    }
    return false;
}
// Each accessor returns the first child of that type or null; allOf-based ones return every match
// in file order.
Dfla* AudioSampleEntry::dfla() {
    return firstOf<Dfla>(Children);
}
DataBox const* IlstItem::data() const {
    return firstOf<DataBox const>(Children);
}
Ilst* Meta::ilst() {
    return firstOf<Ilst>(Children);
}
Meta* Udta::meta() {
    return firstOf<Meta>(Children);
}
Chpl* Udta::chpl() {
    return firstOf<Chpl>(Children);
}
Elst* Edts::elst() {
    return firstOf<Elst>(Children);
}
Stsd* Stbl::stsd() {
    return firstOf<Stsd>(Children);
}
Stbl* Minf::stbl() {
    return firstOf<Stbl>(Children);
}
Mdhd* Mdia::mdhd() {
    return firstOf<Mdhd>(Children);
}
Hdlr* Mdia::hdlr() {
    return firstOf<Hdlr>(Children);
}
Minf* Mdia::minf() {
    return firstOf<Minf>(Children);
}
Tkhd* Trak::tkhd() {
    return firstOf<Tkhd>(Children);
}
Edts* Trak::edts() {
    return firstOf<Edts>(Children);
}
Mdia* Trak::mdia() {
    return firstOf<Mdia>(Children);
}
// Follows mdia, minf, stbl and stsd, and gives null as soon as any link is missing.
Stsd* Trak::stsd() {
    Mdia* m = mdia();
    Minf* i = m != nullptr ? m->minf() : nullptr;
    Stbl* t = i != nullptr ? i->stbl() : nullptr;
    return t != nullptr ? t->stsd() : nullptr;
}
std::vector<Trex*> Mvex::trexes() {
    return allOf<Trex>(Children);
}
// Appended after the existing children, whatever they are.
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
Tfhd const* Traf::tfhd() const {
    return firstOf<Tfhd const>(Children);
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

// Finds the index of the last existing Trak, so new tracks can be kept next to the others.
void Moov::addTrak(Trak trak) {
    std::size_t last = Children.size();
    for (std::size_t i = 0; i < Children.size(); ++i) {
        if (std::holds_alternative<Trak>(Children[i])) last = i;
    }
    // Appends when there is no Trak, when the last Trak is the first child, or when it already
    // ends the list.
    if (last == Children.size() || last == 0 || last + 1 == Children.size()) {
        Children.emplace_back(std::move(trak));
    } else {
        // Otherwise the new track goes right after the last Trak, ahead of the children that
        // follow it.
        Children.emplace(Children.begin() + static_cast<std::ptrdiff_t>(last + 1), std::move(trak));
    }
}

}  // namespace vd::mux
