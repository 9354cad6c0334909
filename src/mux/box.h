// The ISO BMFF boxes the merge reads, checks or rewrites. Each typed box keeps
// every byte it does not interpret (unknown children as RawBox, trailing
// bytes as Tail, the 64-bit header form as LargeSize), so a box that is
// decoded and encoded without changes comes out byte for byte as it went in.
// The merge relies on that: per-sample offsets in 'trun' count from the start
// of the 'moof', so a rewritten 'moof' must keep its length; and a track's
// sample entries, which a player needs to decode it, go to the output as
// the input has them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "mux/byte_io.h"

namespace vd::mux {

using FourCC = std::uint32_t;

[[nodiscard]] constexpr FourCC fourcc(char const (&s)[5]) {
    return (FourCC(std::uint8_t(s[0])) << 24) | (FourCC(std::uint8_t(s[1])) << 16) | (FourCC(std::uint8_t(s[2])) << 8) |
           FourCC(std::uint8_t(s[3]));
}
[[nodiscard]] std::string fourccText(FourCC t);

// Boxes that are read whole into memory ('ftyp', 'moov', 'moof') may not be
// larger than this; a bigger size field is treated as damage, not as a
// request to allocate.
inline constexpr std::uint64_t kMaxBoxInMemory = 64ull << 20;

struct BoxHeader {
    FourCC Type = 0;
    std::uint64_t Size = 0;          // whole box in bytes, header included
    std::uint32_t HeaderLength = 0;  // 8, or 16 for the 64-bit size form
};

// Checks a header just read: size 0 ("up to the end of the file") is not
// supported, and a size below the header's own length is damage (it would
// make a walker stand still or step backwards).
[[nodiscard]] Result<void> checkBoxHeader(BoxHeader const& h);

// Reads and checks one header from memory.
[[nodiscard]] Result<BoxHeader> parseBoxHeader(ByteReader& r);

struct RawBox {
    FourCC Type = 0;
    bool LargeSize = false;
    Bytes Payload;  // everything after the header, uninterpreted
};

struct Ftyp {
    static constexpr FourCC Type = fourcc("ftyp");
    bool LargeSize = false;
    FourCC MajorBrand = 0;
    std::uint32_t MinorVersion = 0;
    std::vector<FourCC> CompatibleBrands;
    Bytes Tail;
};

struct Mvhd {
    static constexpr FourCC Type = fourcc("mvhd");
    bool LargeSize = false;
    std::uint8_t Version = 0;  // 0: 32-bit times, 1: 64-bit times
    std::uint32_t Flags = 0;
    std::uint64_t CreationTime = 0;
    std::uint64_t ModificationTime = 0;
    std::uint32_t Timescale = 0;
    std::uint64_t Duration = 0;
    Bytes Middle;  // rate, volume, reserved, matrix, pre_defined: 76 bytes
    std::uint32_t NextTrackId = 0;
    Bytes Tail;
};

struct Tkhd {
    static constexpr FourCC Type = fourcc("tkhd");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint64_t CreationTime = 0;
    std::uint64_t ModificationTime = 0;
    std::uint32_t TrackId = 0;
    std::uint32_t Reserved = 0;
    std::uint64_t Duration = 0;
    Bytes Tail;  // layer, volume, matrix, width, height, anything after
};

struct Mdhd {
    static constexpr FourCC Type = fourcc("mdhd");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint64_t CreationTime = 0;
    std::uint64_t ModificationTime = 0;
    std::uint32_t Timescale = 0;  // ticks per second of the track's media
    std::uint64_t Duration = 0;
    Bytes Tail;  // language, pre_defined, anything after
};

struct Trex {
    static constexpr FourCC Type = fourcc("trex");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint32_t TrackId = 0;
    std::uint32_t DefaultSampleDescriptionIndex = 0;
    std::uint32_t DefaultSampleDuration = 0;
    std::uint32_t DefaultSampleSize = 0;
    std::uint32_t DefaultSampleFlags = 0;
    Bytes Tail;
};

struct Mfhd {
    static constexpr FourCC Type = fourcc("mfhd");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint32_t SequenceNumber = 0;
    Bytes Tail;
};

struct Tfhd {
    static constexpr FourCC Type = fourcc("tfhd");
    static constexpr std::uint32_t kBaseDataOffsetPresent = 0x000001;
    static constexpr std::uint32_t kSampleDescriptionIndexPresent = 0x000002;
    static constexpr std::uint32_t kDefaultSampleDurationPresent = 0x000008;
    static constexpr std::uint32_t kDefaultSampleSizePresent = 0x000010;
    static constexpr std::uint32_t kDefaultSampleFlagsPresent = 0x000020;
    static constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000;
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;  // decides which of the optional fields below are encoded
    std::uint32_t TrackId = 0;
    std::uint64_t BaseDataOffset = 0;
    std::uint32_t SampleDescriptionIndex = 0;
    std::uint32_t DefaultSampleDuration = 0;
    std::uint32_t DefaultSampleSize = 0;
    std::uint32_t DefaultSampleFlags = 0;
    Bytes Tail;
};

struct Tfdt {
    static constexpr FourCC Type = fourcc("tfdt");
    bool LargeSize = false;
    std::uint8_t Version = 0;  // 0: 32-bit time, 1: 64-bit time
    std::uint32_t Flags = 0;
    std::uint64_t BaseMediaDecodeTime = 0;
    Bytes Tail;
};

struct TrunSample {
    std::uint32_t Duration = 0;
    std::uint32_t Size = 0;
    std::uint32_t Flags = 0;
    std::uint32_t CompositionOffset = 0;  // signed in version 1; kept as its bits
};

struct Trun {
    static constexpr FourCC Type = fourcc("trun");
    static constexpr std::uint32_t kDataOffsetPresent = 0x000001;
    static constexpr std::uint32_t kFirstSampleFlagsPresent = 0x000004;
    static constexpr std::uint32_t kSampleDurationPresent = 0x000100;
    static constexpr std::uint32_t kSampleSizePresent = 0x000200;
    static constexpr std::uint32_t kSampleFlagsPresent = 0x000400;
    static constexpr std::uint32_t kSampleCompositionOffsetPresent = 0x000800;
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint32_t SampleCount = 0;
    std::uint32_t DataOffset = 0;  // signed; kept as its bits
    std::uint32_t FirstSampleFlags = 0;
    // One entry per sample when the flags give samples any field; empty
    // otherwise (SampleCount alone then says how many there are).
    std::vector<TrunSample> Samples;
    Bytes Tail;
};

struct Hdlr {
    static constexpr FourCC Type = fourcc("hdlr");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint32_t PreDefined = 0;
    FourCC HandlerType = 0;  // 'vide', 'soun'…
    Bytes Tail;              // reserved words and the name
};

struct ElstEntry {
    std::uint64_t SegmentDuration = 0;  // in the movie's timescale ('mvhd')
    std::uint64_t MediaTime = 0;        // in the track's timescale; signed, kept as its bits
    std::uint32_t MediaRate = 0;        // integer and fraction, 16 bits each
};

struct Elst {
    static constexpr FourCC Type = fourcc("elst");
    bool LargeSize = false;
    std::uint8_t Version = 0;  // 0: 32-bit times, 1: 64-bit times
    std::uint32_t Flags = 0;
    std::uint32_t EntryCount = 0;
    std::vector<ElstEntry> Entries;
    Bytes Tail;
};

struct Edts {
    static constexpr FourCC Type = fourcc("edts");
    bool LargeSize = false;
    std::vector<std::variant<Elst, RawBox>> Children;

    [[nodiscard]] Elst* elst();
};

// Dolby Vision configuration ('dvcC', 'dvvC' or 'dvwC', by profile), inside
// the video sample entry.
struct DolbyVisionConfig {
    [[nodiscard]] static bool claims(FourCC type);
    FourCC Type = 0;
    bool LargeSize = false;
    std::uint8_t VersionMajor = 0;
    std::uint8_t VersionMinor = 0;
    std::uint16_t Bits = 0;          // profile 7, level 6, then the RPU, EL and BL present flags
    std::uint8_t Compatibility = 0;  // bl_signal_compatibility_id in the top 4 bits
    Bytes Reserved;                  // 19 bytes, to the 24 the record always has
    Bytes Tail;

    [[nodiscard]] unsigned profile() const { return Bits >> 9; }
    [[nodiscard]] unsigned level() const { return (Bits >> 3) & 0x3F; }
    [[nodiscard]] bool rpuPresent() const { return (Bits & 4) != 0; }
    [[nodiscard]] bool elPresent() const { return (Bits & 2) != 0; }
    [[nodiscard]] bool blPresent() const { return (Bits & 1) != 0; }
    [[nodiscard]] unsigned compatibilityId() const { return Compatibility >> 4; }
};

// One metadata block as FLAC stores it, also inside 'dfLa'.
struct FlacBlock {
    static constexpr std::uint8_t kLast = 0x80;
    static constexpr std::uint8_t kStreamInfo = 0;
    std::uint8_t Header = 0;  // last-block flag, then the block type in 7 bits
    Bytes Data;               // its length is the 24-bit field before it

    [[nodiscard]] std::uint8_t type() const { return Header & 0x7F; }
};

// FLAC configuration: the stream's metadata blocks, STREAMINFO first.
struct Dfla {
    static constexpr FourCC Type = fourcc("dfLa");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::vector<FlacBlock> Blocks;
};

struct Ec3Substream {
    // fscod 2, bsid 5, reserved 1, asvc 1, bsmod 3, acmod 3, lfeon 1,
    // reserved 3, num_dep_sub 4, then the first bit of chan_loc (or a
    // reserved bit when there are no dependent substreams).
    std::uint32_t Bits = 0;
    std::uint8_t ChanLocLow = 0;  // the other 8 bits of chan_loc; present only with dependent substreams

    [[nodiscard]] unsigned dependentSubstreams() const { return (Bits >> 1) & 0xF; }
};

// E-AC-3 configuration.
struct Dec3 {
    static constexpr FourCC Type = fourcc("dec3");
    bool LargeSize = false;
    std::uint16_t Head = 0;                // data_rate 13, num_ind_sub 3
    std::vector<Ec3Substream> Substreams;  // num_ind_sub + 1
    Bytes Tail;                            // the extension bytes some encoders add

    [[nodiscard]] unsigned independentSubstreams() const { return (Head & 7u) + 1; }
};

// AC-3 configuration: fscod 2, bsid 5, bsmod 3, acmod 3, lfeon 1,
// bit_rate_code 5, reserved 5.
struct Dac3 {
    static constexpr FourCC Type = fourcc("dac3");
    bool LargeSize = false;
    std::uint32_t Bits = 0;
    Bytes Tail;
};

// A video sample entry of a codec the merge knows. Only the configuration
// records it checks are typed; every other child ('avcC', 'hvcC', 'av1C',
// 'colr', 'mdcv', 'clli', 'pasp', 'btrt'…) stays raw, so the entry is
// written back exactly as it came, its type included.
struct VisualSampleEntry {
    [[nodiscard]] static bool claims(FourCC type);
    FourCC Type = 0;  // 'avc1', 'hvc1', 'hev1', 'dvh1', 'av01'…, as the input names it
    bool LargeSize = false;
    Bytes Head;  // 78 bytes: data_reference_index, size, resolution, compressor name, depth
    std::vector<std::variant<DolbyVisionConfig, RawBox>> Children;
    Bytes Tail;  // fewer bytes than a box header after the last child (some writers end with 4 zeros)
};

// An audio sample entry in the ISO form (version 0); the QuickTime forms
// (versions 1 and 2) are longer and stay raw.
struct AudioSampleEntry {
    [[nodiscard]] static bool claims(FourCC type);
    FourCC Type = 0;  // 'mp4a', 'ec-3', 'ac-3', 'fLaC', 'Opus'
    bool LargeSize = false;
    Bytes Head;  // 8 bytes: reserved, data_reference_index
    std::uint16_t Version = 0;
    Bytes Rest;  // 18 bytes: revision, vendor, channel count, sample size, sample rate
    std::vector<std::variant<Dfla, Dec3, Dac3, RawBox>> Children;  // 'esds', 'dOps', 'btrt'… stay raw
    Bytes Tail;

    [[nodiscard]] Dfla* dfla();
};

struct Stsd {
    static constexpr FourCC Type = fourcc("stsd");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::uint32_t EntryCount = 0;
    std::vector<std::variant<VisualSampleEntry, AudioSampleEntry, RawBox>> Children;
};

struct Stbl {
    static constexpr FourCC Type = fourcc("stbl");
    bool LargeSize = false;
    std::vector<std::variant<Stsd, RawBox>> Children;  // the sample tables stay raw

    [[nodiscard]] Stsd* stsd();
};

struct Minf {
    static constexpr FourCC Type = fourcc("minf");
    bool LargeSize = false;
    std::vector<std::variant<Stbl, RawBox>> Children;

    [[nodiscard]] Stbl* stbl();
};

struct Mdia {
    static constexpr FourCC Type = fourcc("mdia");
    bool LargeSize = false;
    std::vector<std::variant<Mdhd, Hdlr, Minf, RawBox>> Children;

    [[nodiscard]] Mdhd* mdhd();
    [[nodiscard]] Hdlr* hdlr();
    [[nodiscard]] Minf* minf();
};

struct Trak {
    static constexpr FourCC Type = fourcc("trak");
    bool LargeSize = false;
    std::vector<std::variant<Tkhd, Edts, Mdia, RawBox>> Children;

    [[nodiscard]] Tkhd* tkhd();
    [[nodiscard]] Edts* edts();
    [[nodiscard]] Mdia* mdia();
    // The sample description list ('mdia'/'minf'/'stbl'/'stsd'), or null.
    [[nodiscard]] Stsd* stsd();
};

struct Mvex {
    static constexpr FourCC Type = fourcc("mvex");
    bool LargeSize = false;
    std::vector<std::variant<Trex, RawBox>> Children;

    [[nodiscard]] std::vector<Trex*> trexes();
    // Appends as the last child.
    void addTrex(Trex trex);
};

struct Moov {
    static constexpr FourCC Type = fourcc("moov");
    bool LargeSize = false;
    std::vector<std::variant<Mvhd, Trak, Mvex, RawBox>> Children;

    [[nodiscard]] Mvhd* mvhd();
    [[nodiscard]] Mvex* mvex();
    [[nodiscard]] std::vector<Trak*> traks();
    // Inserts directly after the last 'trak' child; appends when there is no
    // 'trak' or when the last 'trak' is the first or already the last child.
    // Pointers from the accessors above are invalid afterwards.
    void addTrak(Trak trak);
};

struct Traf {
    static constexpr FourCC Type = fourcc("traf");
    bool LargeSize = false;
    std::vector<std::variant<Tfhd, Tfdt, Trun, RawBox>> Children;

    [[nodiscard]] Tfhd* tfhd();
    [[nodiscard]] Tfhd const* tfhd() const;
    [[nodiscard]] Tfdt* tfdt();
    [[nodiscard]] Tfdt const* tfdt() const;
};

struct Moof {
    static constexpr FourCC Type = fourcc("moof");
    bool LargeSize = false;
    std::vector<std::variant<Mfhd, Traf, RawBox>> Children;

    [[nodiscard]] Mfhd* mfhd();
    [[nodiscard]] std::vector<Traf*> trafs();
    [[nodiscard]] std::vector<Traf const*> trafs() const;
};

// What a file says of itself, inside the 'udta' of its 'moov': iTunes-style
// tags ('meta' with its 'hdlr' and an 'ilst' of items) and Nero's chapter
// list ('chpl'). The merge writes these for its own tags; an input's 'udta'
// stays a RawBox of the 'moov' and is never decoded into them.

// The value of a tag: its type (1 UTF-8 text, 13 JPEG, 14 PNG), a locale and
// the bytes.
struct DataBox {
    static constexpr FourCC Type = fourcc("data");
    static constexpr std::uint32_t kUtf8 = 1;
    static constexpr std::uint32_t kJpeg = 13;
    static constexpr std::uint32_t kPng = 14;
    bool LargeSize = false;
    std::uint32_t TypeIndicator = 0;
    std::uint32_t Locale = 0;
    Bytes Value;
};

// One tag of an 'ilst', named by its type ('\xA9nam', 'desc', 'covr'…).
struct IlstItem {
    [[nodiscard]] static bool claims(FourCC) { return true; }
    FourCC Type = 0;
    bool LargeSize = false;
    std::vector<std::variant<DataBox, RawBox>> Children;

    [[nodiscard]] DataBox const* data() const;
};

struct Ilst {
    static constexpr FourCC Type = fourcc("ilst");
    bool LargeSize = false;
    std::vector<std::variant<IlstItem, RawBox>> Children;
};

// The ISO form, a full box. QuickTime's 'meta' has no version and flags: its
// first word is a child's size, which reads as non-zero flags, and such a
// box stays raw.
struct Meta {
    static constexpr FourCC Type = fourcc("meta");
    bool LargeSize = false;
    std::uint8_t Version = 0;
    std::uint32_t Flags = 0;
    std::vector<std::variant<Hdlr, Ilst, RawBox>> Children;

    [[nodiscard]] Ilst* ilst();
};

struct ChplEntry {
    std::uint64_t Start = 0;  // in units of 100 nanoseconds
    Bytes Title;              // UTF-8, at most 255 bytes
};

struct Chpl {
    static constexpr FourCC Type = fourcc("chpl");
    bool LargeSize = false;
    std::uint8_t Version = 1;
    std::uint32_t Flags = 0;
    std::uint32_t Reserved = 0;  // in version 1 only
    std::uint8_t Count = 0;
    std::vector<ChplEntry> Entries;
};

struct Udta {
    static constexpr FourCC Type = fourcc("udta");
    bool LargeSize = false;
    std::vector<std::variant<Meta, Chpl, RawBox>> Children;

    [[nodiscard]] Meta* meta();
    [[nodiscard]] Chpl* chpl();
};

// The largest count the 'trak' lists in its own sample tables ('stts',
// 'stsc', 'stsz', 'stz2', 'stco', 'co64' under 'minf'/'stbl'): 0 when every
// sample lives in the movie fragments, as in an initialisation segment. A
// non-zero count means samples that sit in an 'mdat' the tables point into by
// absolute file offset. Only well-formed boxes are looked into; the tables
// are otherwise kept raw and never interpreted.
[[nodiscard]] std::uint64_t sampleTableEntries(Trak const& trak);

// Decoding takes the box's payload (the bytes after the header) and the
// header it was read with. A full box whose version this layer does not know
// is kept inside its parent as a RawBox rather than guessed at.
[[nodiscard]] Result<Ftyp> decodeFtyp(BoxHeader const& h, std::span<std::byte const> payload);
[[nodiscard]] Result<Moov> decodeMoov(BoxHeader const& h, std::span<std::byte const> payload);
[[nodiscard]] Result<Moof> decodeMoof(BoxHeader const& h, std::span<std::byte const> payload);
[[nodiscard]] Result<Udta> decodeUdta(BoxHeader const& h, std::span<std::byte const> payload);

// Size of the box as it will be encoded, header included.
[[nodiscard]] std::uint64_t encodedSize(Ftyp const& b);
[[nodiscard]] std::uint64_t encodedSize(Moov const& b);
[[nodiscard]] std::uint64_t encodedSize(Moof const& b);
[[nodiscard]] std::uint64_t encodedSize(Udta const& b);

// Appends the encoded box to out. Fails when a field no longer fits its
// encoding (a version 0 time above 32 bits, a 'trun' whose sample list
// disagrees with its count).
[[nodiscard]] Result<void> encode(Ftyp const& b, Bytes& out);
[[nodiscard]] Result<void> encode(Moov const& b, Bytes& out);
[[nodiscard]] Result<void> encode(Moof const& b, Bytes& out);
[[nodiscard]] Result<void> encode(Udta const& b, Bytes& out);

}  // namespace vd::mux
