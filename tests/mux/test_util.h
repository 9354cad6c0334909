// Helpers shared by the mux tests: a scratch folder, file access, and a
// hand-written box builder. The builder encodes boxes independently of the
// code under test, so a test can describe exactly the bytes it feeds in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vd::mux::test {

using Bytes = std::vector<std::byte>;

inline std::filesystem::path fixture(std::string const& name) {
    return std::filesystem::path(VD_MUX_FIXTURES) / name;
}

// A fresh folder per test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / fmt::format("vd_mux_test_{:x}{:x}", rd(), rd());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    [[nodiscard]] std::filesystem::path operator/(std::string const& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline Bytes readFile(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::byte>(raw[i]);
    return out;
}

inline void writeFile(std::filesystem::path const& p, Bytes const& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and returns its standard output.
inline std::string run(std::string const& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int const rc = ::pclose(p);
    if (status != nullptr) *status = rc;
    return out;
}

inline bool haveTool(char const* name) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Big-endian byte builder.
class B {
public:
    B& u8(std::uint32_t v) { return put(v, 1); }
    B& u16(std::uint32_t v) { return put(v, 2); }
    B& u24(std::uint32_t v) { return put(v, 3); }
    B& u32(std::uint64_t v) { return put(v, 4); }
    B& u64(std::uint64_t v) { return put(v, 8); }
    B& fourcc(char const* t) {
        for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::byte>(t[i]));
        return *this;
    }
    B& add(Bytes const& b) {
        data_.insert(data_.end(), b.begin(), b.end());
        return *this;
    }
    B& zeros(std::size_t n) {
        data_.insert(data_.end(), n, std::byte{0});
        return *this;
    }
    [[nodiscard]] Bytes done() const { return data_; }
    operator Bytes() const { return data_; }  // NOLINT: builder reads naturally as a value

private:
    B& put(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) data_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes data_;
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes box(char const* type, Bytes const& payload) {
    return B().u32(8 + payload.size()).fourcc(type).add(payload);
}
inline Bytes box64(char const* type, Bytes const& payload) {
    return B().u32(1).fourcc(type).u64(16 + payload.size()).add(payload);
}
inline Bytes fullBox(char const* type, std::uint8_t version, std::uint32_t flags, Bytes const& payload) {
    return box(type, B().u8(version).u24(flags).add(payload));
}

inline Bytes ftyp() {
    return box("ftyp", B().fourcc("iso5").u32(512).fourcc("iso6").fourcc("mp41"));
}
inline Bytes mvhd(std::uint32_t nextTrackId, std::uint32_t timescale = 1000) {
    return fullBox("mvhd", 0, 0, B().u32(0).u32(0).u32(timescale).u32(0).zeros(76).u32(nextTrackId));
}
inline Bytes tkhd(std::uint32_t id) {
    return fullBox("tkhd", 0, 3, B().u32(0).u32(0).u32(id).u32(0).u32(0).zeros(60));
}
inline Bytes mdhd(std::uint32_t timescale) {
    return fullBox("mdhd", 0, 0, B().u32(0).u32(0).u32(timescale).u32(0).u16(0x55c4).u16(0));
}
// An empty sample description list: what the merge never looks into.
inline Bytes emptyMinf() {
    return box("minf", box("stbl", fullBox("stsd", 0, 0, B().u32(0))));
}
inline Bytes trak(std::uint32_t id, std::uint32_t timescale) {
    return box("trak", cat({tkhd(id), box("mdia", cat({mdhd(timescale), emptyMinf()}))}));
}
// One sample table ('stts', 'stsc', 'stsz', 'stz2', 'stco', 'co64') holding
// only its count word: entry_count, or sample_count after the sample size
// word of 'stsz' and 'stz2'.
inline Bytes sampleTable(std::string const& type, std::uint32_t count) {
    bool const sizes = type == "stsz" || type == "stz2";
    return fullBox(type.c_str(), 0, 0, sizes ? B().u32(0).u32(count) : B().u32(count));
}
// A 'trak' whose 'minf' has an 'stbl' with the given tables.
inline Bytes trakWithTables(std::uint32_t id, std::initializer_list<Bytes> tables) {
    Bytes const stbl = box("stbl", cat(tables));
    return box("trak", cat({tkhd(id), box("mdia", cat({mdhd(1000), box("minf", stbl)}))}));
}
// A video sample entry: the 78 bytes before its boxes as an encoder writes
// them for a 96x64 picture, then `children`.
inline Bytes visualEntry(char const* type, Bytes const& children) {
    return box(type, B().zeros(6)
                         .u16(1)
                         .zeros(16)
                         .u16(96)
                         .u16(64)
                         .u32(0x00480000)
                         .u32(0x00480000)
                         .u32(0)
                         .u16(1)
                         .zeros(32)
                         .u16(0x18)
                         .u16(0xFFFF)
                         .add(children));
}
// An audio sample entry: the 28 bytes before its boxes (stereo, 16 bits,
// 48 kHz) with the given entry version, then `children`.
inline Bytes audioEntry(char const* type, Bytes const& children, std::uint16_t version = 0) {
    return box(type, B().zeros(6).u16(1).u16(version).zeros(6).u16(2).u16(16).u32(0).u32(48000u << 16).add(children));
}
// A Dolby Vision configuration record: version 1.0, the profile, level and
// present flags, the compatibility ID, then reserved bytes up to 24.
inline Bytes dvConfig(char const* type, std::uint32_t profile, std::uint32_t level, bool rpu, bool el, bool bl,
                      std::uint32_t compatibility) {
    std::uint32_t const bits = (profile << 9) | (level << 3) | (rpu ? 4 : 0) | (el ? 2 : 0) | (bl ? 1 : 0);
    return box(type, B().u8(1).u8(0).u16(bits).u8(compatibility << 4).zeros(19));
}
// One FLAC metadata block: last-block flag and type, 24-bit length, data.
inline Bytes flacBlock(bool last, std::uint32_t type, Bytes const& data) {
    return B().u8((last ? 0x80 : 0) | type).u24(data.size()).add(data);
}
// A STREAMINFO block's data: block sizes, unknown frame sizes, the rate,
// channels, bits per sample and total samples, and an unset MD5.
inline Bytes streamInfo(std::uint32_t minBlock, std::uint32_t maxBlock, std::uint32_t rate, std::uint32_t channels,
                        std::uint32_t bits, std::uint64_t total) {
    std::uint64_t const word =
        (std::uint64_t{rate} << 44) | (std::uint64_t{channels - 1} << 41) | (std::uint64_t{bits - 1} << 36) | total;
    return B().u16(minBlock).u16(maxBlock).u24(0).u24(0).u64(word).zeros(16);
}
inline Bytes stsd(std::vector<Bytes> const& entries) {
    B b;
    b.u32(entries.size());
    for (auto const& e : entries) b.add(e);
    return fullBox("stsd", 0, 0, b);
}
// A 'trak' with a handler ('vide', 'soun') and the given sample entries,
// and `before` (an 'edts', say) between its 'tkhd' and 'mdia'.
inline Bytes trakWithEntries(std::uint32_t id, std::uint32_t timescale, char const* handler,
                             std::vector<Bytes> const& entries, Bytes const& before = {}) {
    Bytes const hdlr = fullBox("hdlr", 0, 0, B().u32(0).fourcc(handler).zeros(12).u8(0));
    Bytes const minf = box("minf", box("stbl", cat({stsd(entries), sampleTable("stts", 0), sampleTable("stsz", 0)})));
    return box("trak", cat({tkhd(id), before, box("mdia", cat({mdhd(timescale), hdlr, minf}))}));
}
inline Bytes trex(std::uint32_t id) {
    return fullBox("trex", 0, 0, B().u32(id).u32(1).u32(0).u32(0).u32(0));
}
inline Bytes moovWith(std::uint32_t id, std::uint32_t timescale, std::initializer_list<std::uint32_t> trexIds) {
    Bytes ex;
    for (auto t : trexIds) ex = cat({ex, trex(t)});
    return box("moov", cat({mvhd(id + 1), trak(id, timescale), box("mvex", ex)}));
}
inline Bytes moov(std::uint32_t id, std::uint32_t timescale) {
    return moovWith(id, timescale, {id});
}

// Reading boxes back, independently of the code under test: just headers
// and payloads, 32-bit sizes or 64-bit ones.
struct RawChild {
    std::string type;
    Bytes whole;  // header included
    std::size_t headerLength = 8;
    [[nodiscard]] Bytes payload() const {
        return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(headerLength), whole.end());
    }
};

// The boxes one after another in `data`; stops at the first that does not
// fit.
inline std::vector<RawChild> rawChildren(Bytes const& data) {
    std::vector<RawChild> out;
    std::size_t at = 0;
    auto u32 = [&](std::size_t p) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(data[p + i]);
        return v;
    };
    while (data.size() - at >= 8) {
        std::uint64_t size = u32(at);
        std::size_t header = 8;
        if (size == 1) {
            if (data.size() - at < 16) break;
            size = (std::uint64_t{u32(at + 8)} << 32) | u32(at + 12);
            header = 16;
        }
        if (size < header || size > data.size() - at) break;
        RawChild c;
        for (std::size_t i = 0; i < 4; ++i) c.type += static_cast<char>(data[at + 4 + i]);
        c.whole.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + size));
        c.headerLength = header;
        out.push_back(std::move(c));
        at += size;
    }
    return out;
}

// The bytes an ISO sample entry has before its boxes: 78 for video, 28 for
// sound.
inline std::size_t sampleEntryFields(std::string const& type) {
    for (char const* v : {"avc1", "avc3", "hvc1", "hev1", "dvh1", "dvhe", "av01", "dav1"}) {
        if (type == v) return 78;
    }
    return 28;
}

// A sample entry taken apart.
struct RawEntry {
    std::string type;
    Bytes fields;              // before its boxes
    std::vector<Bytes> boxes;  // each whole
    Bytes tail;                // after the last box
    [[nodiscard]] std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (auto const& b : boxes) out.push_back(rawChildren(b).at(0).type);
        return out;
    }
    [[nodiscard]] Bytes rebuilt() const {
        Bytes body = fields;
        for (auto const& b : boxes) body.insert(body.end(), b.begin(), b.end());
        body.insert(body.end(), tail.begin(), tail.end());
        return box(type.c_str(), body);
    }
};

inline RawEntry rawEntry(RawChild const& entry) {
    RawEntry e;
    e.type = entry.type;
    Bytes const p = entry.payload();
    std::size_t const n = std::min(p.size(), sampleEntryFields(entry.type));
    e.fields.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes const rest(p.begin() + static_cast<std::ptrdiff_t>(n), p.end());
    std::size_t used = 0;
    for (auto const& c : rawChildren(rest)) {
        e.boxes.push_back(c.whole);
        used += c.whole.size();
    }
    e.tail.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
    return e;
}

// Rebuilds a file with `edit` applied to every sample entry of every track,
// every enclosing box ('stsd', 'stbl', 'minf', 'mdia', 'trak', 'moov')
// taking its new size. Other top-level boxes are copied as they are: with
// default-base-is-moof and a relative 'sidx', nothing points into the
// 'moov' by absolute offset.
inline Bytes editSampleEntries(Bytes const& file, std::function<void(RawEntry&)> const& edit) {
    std::function<Bytes(RawChild const&)> rebuild = [&](RawChild const& b) -> Bytes {
        static std::vector<std::string> const containers = {"moov", "trak", "mdia", "minf", "stbl"};
        if (std::find(containers.begin(), containers.end(), b.type) != containers.end()) {
            Bytes body;
            for (auto const& c : rawChildren(b.payload())) {
                Bytes const r = rebuild(c);
                body.insert(body.end(), r.begin(), r.end());
            }
            return box(b.type.c_str(), body);
        }
        if (b.type == "stsd") {
            Bytes const p = b.payload();
            Bytes body(p.begin(), p.begin() + 8);  // version, flags, entry count
            for (auto const& c : rawChildren(Bytes(p.begin() + 8, p.end()))) {
                RawEntry e = rawEntry(c);
                edit(e);
                Bytes const r = e.rebuilt();
                body.insert(body.end(), r.begin(), r.end());
            }
            return box("stsd", body);
        }
        return b.whole;
    };
    Bytes out;
    for (auto const& top : rawChildren(file)) {
        Bytes const r = rebuild(top);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Every box at `path` ("moov/trak/mdia"…) below the top level of `data`.
inline std::vector<RawChild> rawFind(Bytes const& data, std::vector<std::string> const& path) {
    std::vector<RawChild> level = rawChildren(data);
    for (std::size_t i = 0; i < path.size(); ++i) {
        std::vector<RawChild> next;
        for (auto const& c : level) {
            if (c.type != path[i]) continue;
            if (i + 1 == path.size()) {
                next.push_back(c);
            } else {
                Bytes const p = c.payload();
                // 'stsd' holds its entries after version, flags and count.
                auto const kids = c.type == "stsd" ? rawChildren(Bytes(p.begin() + 8, p.end())) : rawChildren(p);
                next.insert(next.end(), kids.begin(), kids.end());
            }
        }
        level = std::move(next);
        if (i + 1 == path.size()) return level;
    }
    return level;
}

struct Frag {
    std::uint32_t trackId = 1;
    std::uint64_t decodeTime = 0;  // in the track's timescale
    std::size_t payload = 16;      // bytes of sample data
    // When set, the 'tfhd' carries base_data_offset = this value (the
    // fragment's own offset in its file, as a muxer would write it);
    // otherwise the fragment uses default-base-is-moof.
    std::int64_t baseDataOffset = -1;
    std::uint32_t sequence = 1;
    std::uint8_t fill = 0xAB;
};

// One 'moof' + 'mdat' with a single sample spanning the payload.
inline Bytes fragment(Frag const& f) {
    bool const bdo = f.baseDataOffset >= 0;
    B tfhdBody;
    tfhdBody.u32(f.trackId);
    if (bdo) tfhdBody.u64(static_cast<std::uint64_t>(f.baseDataOffset));
    Bytes const tfhdBox = fullBox("tfhd", 0, bdo ? 0x000001 : 0x020000, tfhdBody);
    Bytes const tfdtBox = fullBox("tfdt", 1, 0, B().u64(f.decodeTime));
    // moof = 8 + mfhd 16 + traf (8 + tfhd + tfdt 20 + trun 24)
    std::size_t const moofSize = 8 + 16 + 8 + tfhdBox.size() + tfdtBox.size() + 24;
    Bytes const trunBox = fullBox("trun", 0, 0x000201, B().u32(1).u32(moofSize + 8).u32(f.payload));
    Bytes const moofBox =
        box("moof", cat({fullBox("mfhd", 0, 0, B().u32(f.sequence)), box("traf", cat({tfhdBox, tfdtBox, trunBox}))}));
    Bytes payload(f.payload, static_cast<std::byte>(f.fill));
    return cat({moofBox, box("mdat", payload)});
}

// Lays out a stream file: ftyp, moov, then fragments (fixing up explicit base
// data offsets to each fragment's real position).
inline Bytes streamFile(Bytes const& moovBox, std::vector<Frag> frags, bool explicitBase = false) {
    Bytes out = cat({ftyp(), moovBox});
    for (auto& f : frags) {
        if (explicitBase) f.baseDataOffset = static_cast<std::int64_t>(out.size());
        out = cat({out, fragment(f)});
    }
    return out;
}

}  // namespace vd::mux::test
