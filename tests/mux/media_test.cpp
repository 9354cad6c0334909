// Every tier and every track, on streams ffmpeg makes while the tests run:
// AV1, HDR10 HEVC, Dolby Vision HEVC and H.264 video; Opus, E-AC-3, AC-3,
// FLAC and HE-AAC sound, each fragmented as the service delivers it. Each
// merge, video alone and audio alone is held against its inputs packet by
// packet (ffprobe: timing, size, flags and a hash of the bytes) and box by
// box (each track's 'trak' byte for byte, sample entries and their
// configuration records included, with only the track ID allowed to
// change). Nothing here is skipped: a missing tool or encoder fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mux/byte_io.h"
#include "mux/mux.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using Json = nlohmann::json;
using test::B;
using test::box;
using test::cat;
using test::RawChild;
using test::RawEntry;

std::string quote(std::filesystem::path const& p) {
    return "'" + p.string() + "'";
}

// The inputs, made once for the whole suite. Every one is 1.5 s long with
// fragments of about 0.5 s: -movflags +frag_keyframe+empty_moov+
// default_base_moof, as the service's streams are (+global_sidx on one).
// E-AC-3 and AC-3 also need delay_moov: ffmpeg writes their 'dec3' and
// 'dac3' from the first packet, and the 'moov' still lists no sample.
// clang-format off
char const* const kMakeInputs = R"sh(
set -u
ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }
frag="-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -f mp4"
delayed="-movflags +frag_keyframe+empty_moov+delay_moov+default_base_moof -frag_duration 500000 -f mp4"
picture="-f lavfi -i testsrc2=size=128x72:rate=24:duration=1.5"
sound="-f lavfi -i sine=frequency=440:duration=1.5"
x265="log-level=error:keyint=12:min-keyint=12:scenecut=0"
# HDR10: PQ, BT.2020, and the mastering display and light levels in the
# bitstream's SEI.
hdr10="$x265:hdr10=1:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"
hdr10="$hdr10:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"
av1() { ff $picture -c:v libaom-av1 -cpu-used 8 -usage realtime -g 12 -pix_fmt yuv420p $frag av1.m4s; }
hdr() {
  ff $picture -vf setsar=4/3 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 \
     -color_trc smpte2084 -colorspace bt2020nc -x265-params "$hdr10" -tag:v hev1 $frag hdr.m4s
}
dv() {
  ff $picture -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 \
     -colorspace bt2020nc -x265-params "$hdr10" -tag:v hvc1 $frag dv_base.m4s
}
avc() {
  ff $picture -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p \
     -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx -frag_duration 500000 -f mp4 avc.m4s
}
aac() { ff -f lavfi -i sine=frequency=440:sample_rate=24000:duration=1.5 -c:a aac -b:a 32k $frag aac_lc.m4s; }
eac3() { ff $sound -ac 6 -ar 48000 -c:a eac3 -b:a 192k $delayed eac3.m4s; }
ac3() { ff $sound -ac 2 -ar 48000 -c:a ac3 -b:a 128k $delayed ac3.m4s; }
flac() { ff $sound -ar 96000 -ac 2 -c:a flac -sample_fmt s32 -strict -2 $frag flac.m4s; }
opus() { ff $sound -ar 48000 -c:a libopus -b:a 64k $frag opus.m4s; }
jobs="av1 hdr dv avc aac eac3 ac3 flac opus"
n=0
for j in $jobs; do
  ( $j > $j.log 2>&1; echo $? > $j.rc ) &
  n=$((n + 1))
  [ $((n % 2)) -eq 0 ] && wait
done
wait
for j in $jobs; do [ "$(cat $j.rc)" = 0 ] || { echo "$j failed:"; cat $j.log; }; done
)sh";
// clang-format on

// One file as ffprobe sees it: each stream's description, and each
// stream's packets as "pts dts duration size flags hash".
struct Probe {
    std::vector<Json> streams;
    std::map<int, std::vector<std::string>> packets;
    std::string error;
};

Probe probe(std::filesystem::path const& file) {
    Probe p;
    int status = -1;
    std::string const out = test::run(
        fmt::format("ffprobe -v error -show_streams -show_packets -show_data_hash CRC32 -of json {}", quote(file)),
        &status);
    if (status != 0) {
        p.error = fmt::format("ffprobe {} failed", file.string());
        return p;
    }
    Json const j = Json::parse(out, nullptr, false);
    if (j.is_discarded()) {
        p.error = "ffprobe gave no JSON";
        return p;
    }
    for (auto const& s : j.value("streams", Json::array())) p.streams.push_back(s);
    auto field = [](Json const& pk, char const* name) {
        return pk.contains(name) ? pk[name].dump() : std::string("-");
    };
    for (auto const& pk : j.value("packets", Json::array())) {
        p.packets[pk.value("stream_index", -1)].push_back(
            fmt::format("{} {} {} {} {} {}", field(pk, "pts"), field(pk, "dts"), field(pk, "duration"),
                        field(pk, "size"), field(pk, "flags"), field(pk, "data_hash")));
    }
    return p;
}

// A stream's description without what names its place in the file, and
// without the bit rate ffprobe estimates from the file around the track (a
// 'sidx' in the input changes the estimate).
Json withoutPlace(Json s) {
    s.erase("index");
    s.erase("id");
    s.erase("bit_rate");
    return s;
}

// Two lists of packets, line for line. This ffmpeg's MP4 reader gives a
// fragment's samples no duration of their own (with -fflags +nofillin
// every one is N/A): what ffprobe shows is its estimate, which depends on
// what else the file holds and what it had read by then. So a duration
// counts where both sides have one; the durations themselves are held by
// each packet's time and by the fragments compared box for box.
void expectSamePackets(std::vector<std::string> const& got, std::vector<std::string> const& want) {
    ASSERT_EQ(got.size(), want.size());
    auto fields = [](std::string const& line) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1)
            f.push_back(line.substr(at, sp - at));
        f.push_back(line.substr(at));
        return f;
    };
    std::vector<std::string> a, b;
    for (std::size_t i = 0; i < got.size(); ++i) {
        auto x = fields(got[i]);
        auto y = fields(want[i]);
        if (x.size() == 6 && y.size() == 6 && (x[2] == "-" || y[2] == "-")) x[2] = y[2] = "-";
        auto join = [](std::vector<std::string> const& f) {
            std::string s;
            for (auto const& v : f) s += (s.empty() ? "" : " ") + v;
            return s;
        };
        a.push_back(join(x));
        b.push_back(join(y));
    }
    EXPECT_EQ(a, b);
}

// The 'moof' boxes of a file's track `trackId` (4 bytes, as in 'tfhd'),
// with what a merge rewrites zeroed: the sequence number, every track ID and
// base_data_offset. All else, each 'trun' with every sample's duration,
// size, flags and composition offset, must come through as it was.
std::vector<Bytes> fragmentsOf(Bytes const& file, Bytes const& trackId) {
    std::vector<Bytes> out;
    for (auto const& moof : test::rawFind(file, {"moof"})) {
        Bytes body;
        bool ours = false;
        for (auto const& c : test::rawChildren(moof.payload())) {
            Bytes b = c.whole;
            if (c.type == "mfhd") std::fill(b.begin() + 12, b.begin() + 16, std::byte{0});
            if (c.type == "traf") {
                Bytes traf;
                for (auto const& t : test::rawChildren(c.payload())) {
                    Bytes x = t.whole;
                    if (t.type == "tfhd") {
                        ours = ours || Bytes(x.begin() + 12, x.begin() + 16) == trackId;
                        std::fill(x.begin() + 12, x.begin() + 16, std::byte{0});
                        if ((std::to_integer<int>(x[11]) & 1) != 0)
                            std::fill(x.begin() + 16, x.begin() + 24, std::byte{0});
                    }
                    traf = cat({traf, x});
                }
                b = box("traf", traf);
            }
            body = cat({body, b});
        }
        if (ours) out.push_back(box("moof", body));
    }
    return out;
}

// The 'trak' boxes of a file and the sample entries of one.
std::vector<RawChild> traks(Bytes const& file) {
    return test::rawFind(file, {"moov", "trak"});
}
std::vector<RawEntry> entries(RawChild const& trak) {
    std::vector<RawEntry> out;
    for (auto const& stsd : test::rawFind(trak.payload(), {"mdia", "minf", "stbl", "stsd"})) {
        Bytes const p = stsd.payload();
        for (auto const& c : test::rawChildren(Bytes(p.begin() + 8, p.end()))) out.push_back(test::rawEntry(c));
    }
    return out;
}

// The track ID in a 'tkhd' payload, by its version.
std::size_t trackIdAt(Bytes const& tkhdPayload) {
    return std::to_integer<int>(tkhdPayload[0]) == 1 ? 20 : 12;
}

// `trak` with the track ID of its 'tkhd' replaced, so that a track moved
// into another file can be compared with the input's whole.
Bytes withTrackId(RawChild const& trak, Bytes const& id) {
    Bytes out = trak.whole;
    // 'tkhd' comes first in every 'trak' ffmpeg writes; found by search so
    // that the check does not depend on it.
    auto tkhd = test::rawFind(trak.payload(), {"tkhd"});
    EXPECT_EQ(tkhd.size(), 1u);
    if (tkhd.empty()) return out;
    auto const at = std::search(out.begin(), out.end(), tkhd[0].whole.begin(), tkhd[0].whole.end());
    std::size_t const field = static_cast<std::size_t>(at - out.begin()) + 8 + trackIdAt(tkhd[0].payload());
    std::copy(id.begin(), id.end(), out.begin() + static_cast<std::ptrdiff_t>(field));
    return out;
}
Bytes trackIdOf(RawChild const& trak) {
    Bytes const p = test::rawFind(trak.payload(), {"tkhd"}).at(0).payload();
    std::size_t const at = trackIdAt(p);
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// What a test expects of one input's track.
struct Kind {
    char const* file;
    char const* entry;                 // the sample entry's type
    std::vector<std::string> records;  // boxes its sample entry must hold
};

class RealMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        error_ = prepareInputs();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the inputs could not be made"; }

    static std::filesystem::path in(std::string const& name) { return inputs_ / name; }
    static std::filesystem::path out(std::string const& name) {
        std::filesystem::remove(*dir_ / name);  // outputs are only ever created anew
        return *dir_ / name;
    }
    // ffprobe once per input, whichever test asks first.
    static Probe const& probed(std::string const& name) {
        auto it = probes_.find(name);
        if (it == probes_.end()) it = probes_.emplace(name, probe(in(name))).first;
        return it->second;
    }

    // Checks that output track `index` is the input's track: its 'trak' byte
    // for byte but for the track ID, its sample entry of the expected type
    // holding the expected records, its stream as ffprobe describes it and
    // every packet unchanged.
    static void expectTrack(Bytes const& outFile, Probe const& outProbe, int index, Kind const& kind) {
        SCOPED_TRACE(kind.file);
        Bytes const inFile = test::readFile(in(kind.file));
        auto const inTraks = traks(inFile);
        auto const outTraks = traks(outFile);
        ASSERT_EQ(inTraks.size(), 1u);
        ASSERT_GT(outTraks.size(), static_cast<std::size_t>(index));
        RawChild const& got = outTraks[static_cast<std::size_t>(index)];
        EXPECT_EQ(got.whole, withTrackId(inTraks[0], trackIdOf(got))) << "the trak is kept byte for byte";

        // Its 'trex' too, the defaults its fragments lean on.
        auto const inTrex = test::rawFind(inFile, {"moov", "mvex", "trex"});
        auto const outTrex = test::rawFind(outFile, {"moov", "mvex", "trex"});
        ASSERT_EQ(inTrex.size(), 1u);
        ASSERT_GT(outTrex.size(), static_cast<std::size_t>(index));
        Bytes trex = inTrex[0].whole;
        Bytes const id = trackIdOf(got);
        std::copy(id.begin(), id.end(), trex.begin() + 12);
        EXPECT_EQ(outTrex[static_cast<std::size_t>(index)].whole, trex);

        auto const es = entries(got);
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].type, kind.entry);
        std::vector<std::string> const types = es[0].types();
        for (auto const& r : kind.records) {
            EXPECT_NE(std::find(types.begin(), types.end(), r), types.end()) << r << " in " << kind.entry;
        }

        Probe const& inProbe = probed(kind.file);
        ASSERT_EQ(inProbe.error, "");
        ASSERT_EQ(outProbe.error, "");
        ASSERT_EQ(inProbe.streams.size(), 1u);
        ASSERT_GT(outProbe.streams.size(), static_cast<std::size_t>(index));
        EXPECT_EQ(withoutPlace(outProbe.streams[static_cast<std::size_t>(index)]), withoutPlace(inProbe.streams[0]));
        auto const& inPackets = inProbe.packets.at(0);
        EXPECT_GT(inPackets.size(), 10u);
        auto const found = outProbe.packets.find(index);
        ASSERT_NE(found, outProbe.packets.end());
        expectSamePackets(found->second, inPackets);

        auto const inFragments = fragmentsOf(inFile, trackIdOf(inTraks[0]));
        EXPECT_GE(inFragments.size(), 3u);
        EXPECT_EQ(fragmentsOf(outFile, trackIdOf(got)), inFragments);
    }

    static std::string prepareInputs();
    static std::string makeInputs(std::filesystem::path const& dir);

    static test::TempDir* dir_;  // outputs
    static std::filesystem::path inputs_;
    static std::string error_;
    static std::map<std::string, Probe> probes_;
};

test::TempDir* RealMedia::dir_ = nullptr;
std::filesystem::path RealMedia::inputs_;
std::string RealMedia::error_;
std::map<std::string, Probe> RealMedia::probes_;

// The records the test helpers add, with their real layouts.
//
// ffmpeg 5.1 writes 'mdcv' and 'clli' only from stream side data, which an
// encode from lavfi does not have (x265 puts the same values in its SEI), so
// they are added here with the values given to x265: chromaticities in
// 0.00002 units, luminances in 0.0001 cd/m², then MaxCLL and MaxFALL.
Bytes mdcv() {
    return box(
        "mdcv",
        B().u16(13250).u16(34500).u16(7500).u16(3000).u16(34000).u16(16000).u16(15635).u16(16450).u32(10000000).u32(1));
}
Bytes clli() {
    return box("clli", B().u16(1000).u16(400));
}

// An HE-AAC AudioSpecificConfig in the explicit form: object type 5 (SBR),
// the core's sampling frequency index and channels, the index of the doubled
// output rate, then the core's own object type 2 (AAC LC) and its
// GASpecificConfig (three zero bits), padded to whole bytes. Debian's ffmpeg
// has no HE-AAC encoder (libfdk_aac is not built in), so the AAC LC stream
// it makes is relabelled: the SBR signalling is all a container carries.
Bytes heAacConfig(Bytes const& lc) {
    std::uint32_t const first = std::to_integer<std::uint32_t>(lc.at(0));
    std::uint32_t const second = std::to_integer<std::uint32_t>(lc.at(1));
    std::uint32_t const rate = ((first & 7) << 1) | (second >> 7);  // 24 kHz: 6
    std::uint32_t const channels = (second >> 3) & 0xF;
    std::uint32_t const doubled = rate - 3;  // the index of twice the rate
    std::uint32_t const bits = (5u << 20) | (rate << 16) | (channels << 12) | (doubled << 8) | (2u << 3);
    return B().u32(bits << 7);
}

// One MPEG-4 descriptor: tag, then the length in the four-byte form ffmpeg
// uses.
Bytes descriptor(std::uint8_t tag, Bytes const& body) {
    return B().u8(tag).u8(0x80).u8(0x80).u8(0x80).u8(body.size()).add(body);
}

// Reads one descriptor at `at`: its tag and body; `at` moves past it.
std::pair<std::uint8_t, Bytes> readDescriptor(Bytes const& data, std::size_t& at) {
    std::uint8_t const tag = std::to_integer<std::uint8_t>(data.at(at++));
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t const b = std::to_integer<std::uint8_t>(data.at(at++));
        length = (length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    Bytes body(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return {tag, body};
}

// 'esds' with its DecoderSpecificInfo replaced by the HE-AAC form; the ES
// and decoder configuration descriptors around it are rewritten with their
// new lengths.
Bytes heAacEsds(RawChild const& esds) {
    Bytes const p = esds.payload();
    std::size_t at = 4;  // version and flags
    auto [esTag, es] = readDescriptor(p, at);
    EXPECT_EQ(esTag, 3);
    Bytes const esHead(es.begin(), es.begin() + 3);  // ES_ID and flags (ffmpeg sets none)
    std::size_t in = 3;
    auto [dcTag, dc] = readDescriptor(es, in);
    EXPECT_EQ(dcTag, 4);
    auto [slTag, sl] = readDescriptor(es, in);
    Bytes const dcHead(dc.begin(), dc.begin() + 13);  // object type, stream type, buffer size, bit rates
    std::size_t dsiAt = 13;
    auto [dsiTag, dsi] = readDescriptor(dc, dsiAt);
    EXPECT_EQ(dsiTag, 5);
    Bytes const config = heAacConfig(dsi);
    Bytes const body =
        cat({Bytes(p.begin(), p.begin() + 4),
             descriptor(3, cat({esHead, descriptor(4, cat({dcHead, descriptor(5, config)})), descriptor(slTag, sl)}))});
    return box("esds", body);
}

// CTest runs each case in a process of its own, and making the inputs is
// most of a case's time: they are made once and shared through the
// temporary folder, under a name that changes with everything that shapes
// them (the script, this file's and test_util.h's helpers that edit them,
// the ffmpeg that encodes them). They are made in a folder of their own and
// renamed into place only when whole, so that cases running side by side
// never see half of them; a folder left by an older version of the tests
// stays until the temporary folder is cleared.
std::string RealMedia::prepareInputs() {
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe") || !test::haveTool("flac")) {
        return "ffmpeg, ffprobe and flac must be on PATH (scripts/install-deps.sh test)";
    }
    std::filesystem::path const sources = std::filesystem::path(VD_MUX_FIXTURES).parent_path();
    auto text = [](Bytes const& b) { return std::string(reinterpret_cast<char const*>(b.data()), b.size()); };
    std::string const shape = std::string(kMakeInputs) + text(test::readFile(sources / "media_test.cpp")) +
                              text(test::readFile(sources / "test_util.h")) + test::run("ffmpeg -version");
    std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
    for (char c : shape) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001b3;
    std::filesystem::path const tmp = std::filesystem::temp_directory_path();
    inputs_ = tmp / fmt::format("vd_mux_media_{:016x}", hash);
    if (std::filesystem::exists(inputs_ / "ready")) return "";

    std::random_device rd;
    std::filesystem::path const fresh = tmp / fmt::format("vd_mux_media_{:016x}.{:x}", hash, rd());
    std::filesystem::create_directories(fresh);
    std::string error = makeInputs(fresh);
    std::error_code ec;
    if (error.empty()) {
        test::writeFile(fresh / "ready", {});
        std::filesystem::rename(fresh, inputs_, ec);  // fails when another case got there first
    }
    std::filesystem::remove_all(fresh, ec);
    if (error.empty() && !std::filesystem::exists(inputs_ / "ready")) error = "the inputs could not be put in place";
    return error;
}

std::string RealMedia::makeInputs(std::filesystem::path const& dir) {
    auto in = [&](char const* name) { return dir / name; };
    std::string const encoders = test::run("ffmpeg -hide_banner -encoders 2>/dev/null");
    for (char const* e : {"libaom-av1", "libx265", "libx264", "aac", "eac3", "ac3", "flac", "libopus"}) {
        if (encoders.find(fmt::format(" {} ", e)) == std::string::npos) {
            return fmt::format("ffmpeg has no {} encoder", e);
        }
    }
    std::string const script = kMakeInputs;
    test::writeFile(in("make.sh"), Bytes(reinterpret_cast<std::byte const*>(script.data()),
                                         reinterpret_cast<std::byte const*>(script.data() + script.size())));
    std::string const failures = test::run(fmt::format("cd {} && bash make.sh 2>&1", quote(dir)));
    if (!failures.empty()) return failures;

    // HDR10: the mastering display and light levels as boxes as well.
    Bytes const hdr = test::readFile(in("hdr.m4s"));
    test::writeFile(in("hdr.m4s"), test::editSampleEntries(hdr, [](RawEntry& e) {
                        e.boxes.push_back(mdcv());
                        e.boxes.push_back(clli());
                    }));
    // Dolby Vision profile 8.1 (an HDR10-compatible base layer), level 1,
    // with RPU and base layer present: its record, and the sample entry
    // named for it.
    Bytes const base = test::readFile(in("dv_base.m4s"));
    test::writeFile(in("dv.m4s"), test::editSampleEntries(base, [](RawEntry& e) {
                        e.type = "dvh1";
                        e.boxes.push_back(test::dvConfig("dvcC", 8, 1, true, false, true, 1));
                        e.boxes.push_back(mdcv());
                        e.boxes.push_back(clli());
                    }));
    Bytes const lc = test::readFile(in("aac_lc.m4s"));
    test::writeFile(in("heaac.m4s"), test::editSampleEntries(lc, [](RawEntry& e) {
                        for (auto& b : e.boxes) {
                            auto c = test::rawChildren(b);
                            if (!c.empty() && c[0].type == "esds") b = heAacEsds(c[0]);
                        }
                    }));
    return "";
}

Kind const kAv1{"av1.m4s", "av01", {"av1C"}};
Kind const kHdr{"hdr.m4s", "hev1", {"hvcC", "colr", "pasp", "mdcv", "clli"}};
Kind const kDolbyVision{"dv.m4s", "dvh1", {"hvcC", "dvcC", "colr", "mdcv", "clli"}};
Kind const kAvc{"avc.m4s", "avc1", {"avcC"}};
Kind const kHeAac{"heaac.m4s", "mp4a", {"esds", "btrt"}};
Kind const kEac3{"eac3.m4s", "ec-3", {"dec3", "btrt"}};
Kind const kAc3{"ac3.m4s", "ac-3", {"dac3", "btrt"}};
Kind const kFlac{"flac.m4s", "fLaC", {"dfLa", "btrt"}};
Kind const kOpus{"opus.m4s", "Opus", {"dOps", "btrt"}};

// The stream ffprobe describes, by its index in the file.
Json const& stream(Probe const& p, std::size_t i) {
    static Json const none;
    return i < p.streams.size() ? p.streams[i] : none;
}

TEST_F(RealMedia, EachVideoWithEachSoundKeepsBothTracksWhole) {
    struct Case {
        Kind video;
        Kind audio;
    };
    std::vector<Case> const cases = {
        {kAv1, kOpus}, {kHdr, kEac3}, {kDolbyVision, kFlac}, {kAvc, kHeAac}, {kAv1, kAc3},
    };
    for (auto const& [video, audio] : cases) {
        SCOPED_TRACE(fmt::format("{} + {}", video.file, audio.file));
        auto const o = out("merged.mp4");
        auto r = MergeFragmented(in(video.file), in(audio.file), o);
        ASSERT_TRUE(r) << r.error().text();
        Bytes const merged = test::readFile(o);
        Probe const p = probe(o);
        ASSERT_EQ(p.streams.size(), 2u);
        expectTrack(merged, p, 0, video);
        expectTrack(merged, p, 1, audio);

        int status = -1;
        std::string const errors =
            test::run(fmt::format("ffmpeg -hide_banner -nostdin -v error -i {} -f null - 2>&1", quote(o)), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "") << "a player decodes the merged file without complaint";
    }
}

// What the records say is what a player reads from the merged file.
TEST_F(RealMedia, PlayersReadTheKeptRecords) {
    auto const o = out("dv_flac.mp4");
    ASSERT_TRUE(MergeFragmented(in(kDolbyVision.file), in(kFlac.file), o));
    Probe const dv = probe(o);
    auto sideData = [](Json const& s, std::string const& type) {
        for (auto const& d : s.value("side_data_list", Json::array())) {
            if (d.value("side_data_type", "") == type) return d;
        }
        return Json();
    };
    Json const dovi = sideData(stream(dv, 0), "DOVI configuration record");
    EXPECT_EQ(dovi.value("dv_profile", -1), 8);
    EXPECT_EQ(dovi.value("dv_level", -1), 1);
    EXPECT_EQ(dovi.value("rpu_present_flag", -1), 1);
    EXPECT_EQ(dovi.value("bl_present_flag", -1), 1);
    EXPECT_EQ(dovi.value("dv_bl_signal_compatibility_id", -1), 1);
    EXPECT_EQ(stream(dv, 0).value("codec_tag_string", ""), "dvh1");
    EXPECT_EQ(sideData(stream(dv, 0), "Content light level metadata").value("max_content", 0), 1000);
    EXPECT_EQ(stream(dv, 1).value("sample_rate", ""), "96000");
    EXPECT_EQ(stream(dv, 1).value("bits_per_raw_sample", ""), "24");

    auto const h = out("hdr_heaac.mp4");
    ASSERT_TRUE(MergeFragmented(in(kHdr.file), in(kHeAac.file), h));
    Probe const hdr = probe(h);
    EXPECT_EQ(stream(hdr, 0).value("color_transfer", ""), "smpte2084");
    EXPECT_EQ(stream(hdr, 0).value("codec_tag_string", ""), "hev1");
    EXPECT_EQ(stream(hdr, 0).value("sample_aspect_ratio", ""), "4:3");
    EXPECT_EQ(sideData(stream(hdr, 0), "Mastering display metadata").value("max_luminance", ""), "10000000/10000");
    // The core runs at 24 kHz; the SBR signalling doubles it.
    EXPECT_EQ(stream(hdr, 1).value("sample_rate", ""), "48000");
}

TEST_F(RealMedia, VideoAloneKeepsItsTrackWhole) {
    for (Kind const& video : {kDolbyVision, kAvc}) {
        auto const o = out("alone.mp4");
        auto r = MergeFragmented(in(video.file), "", o);
        ASSERT_TRUE(r) << r.error().text();
        Bytes const file = test::readFile(o);
        Probe const p = probe(o);
        ASSERT_EQ(p.streams.size(), 1u);
        expectTrack(file, p, 0, video);
    }
}

// AAC, AC-3, E-AC-3 and Opus alone: the input's moov and packets in an
// M4A whose ftyp says what it holds.
TEST_F(RealMedia, SoundAloneAsM4a) {
    struct Case {
        Kind audio;
        AudioKind kind;
        char const* major;
    };
    std::vector<Case> const cases = {
        {kHeAac, AudioKind::Aac, "M4A "},
        {kEac3, AudioKind::Eac3, "isom"},
        {kAc3, AudioKind::Ac3, "isom"},
        {kOpus, AudioKind::Opus, "isom"},
    };
    for (auto const& [audio, kind, major] : cases) {
        SCOPED_TRACE(audio.file);
        auto const o = out("alone.m4a");
        auto r = writeAudioOnly(in(audio.file), o);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, kind);
        Bytes const file = test::readFile(o);
        auto const ftyp = test::rawFind(file, {"ftyp"});
        ASSERT_EQ(ftyp.size(), 1u);
        EXPECT_EQ(Bytes(ftyp[0].whole.begin() + 8, ftyp[0].whole.begin() + 12), B().fourcc(major).done());
        EXPECT_EQ(test::rawFind(file, {"moov"}).at(0).whole,
                  test::rawFind(test::readFile(in(audio.file)), {"moov"}).at(0).whole);
        Probe const p = probe(o);
        ASSERT_EQ(p.streams.size(), 1u);
        expectTrack(file, p, 0, audio);
    }
}

// FLAC alone is a native FLAC file that flac itself verifies, with the
// frames ffprobe finds in the MP4, and the length in its STREAMINFO.
TEST_F(RealMedia, FlacAloneIsAFlacFile) {
    auto const o = out("alone.flac");
    auto r = writeAudioOnly(in(kFlac.file), o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, AudioKind::Flac);

    int status = -1;
    std::string const said = test::run(fmt::format("flac -t -s {} 2>&1", quote(o)), &status);
    EXPECT_EQ(status, 0) << said;
    // ffmpeg's fragmented FLAC carries no MD5 of the audio; flac says so,
    // and says nothing else.
    EXPECT_EQ(said.find("ERROR"), std::string::npos) << said;

    Probe const p = probe(o);
    Probe const& mp4 = probed(kFlac.file);
    ASSERT_EQ(p.streams.size(), 1u);
    for (char const* f : {"codec_name", "sample_rate", "channels", "bits_per_raw_sample", "sample_fmt"}) {
        EXPECT_EQ(stream(p, 0).value(f, Json()), stream(mp4, 0).value(f, Json())) << f;
    }
    EXPECT_EQ(stream(p, 0).value("duration", ""), "1.500000");
    // Timing, size and bytes of every frame; the FLAC reader gives each
    // frame a duration where the MP4 one leaves it to the track.
    auto frames = [](std::vector<std::string> const& packets) {
        std::vector<std::string> out;
        for (auto const& line : packets) {
            std::vector<std::string> f;
            std::size_t at = 0;
            for (std::size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1)
                f.push_back(line.substr(at, sp - at));
            f.push_back(line.substr(at));
            out.push_back(f[0] + " " + f[3] + " " + f[5]);
        }
        return out;
    };
    EXPECT_GT(mp4.packets.at(0).size(), 10u);
    EXPECT_EQ(frames(p.packets.at(0)), frames(mp4.packets.at(0)));
}

// The check made at the next start on a file written just before a power
// loss knows FLAC files too: whole ones pass, cut or zero-filled ones fail.
TEST_F(RealMedia, WholeFlacFilesAreToldFromDamagedOnes) {
    auto const o = out("whole.flac");
    ASSERT_TRUE(writeAudioOnly(in(kFlac.file), o));
    Bytes const whole = test::readFile(o);
    auto r = checkWholeBoxes(o);
    EXPECT_TRUE(r) << r.error().text();

    std::size_t const metadata = 4 + 4 + 34;  // "fLaC" and STREAMINFO, the only block ffmpeg's dfLa holds
    ASSERT_GT(whole.size(), metadata + 8192);
    auto cut = [&](std::size_t keep) {
        return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    };
    Bytes zeroed = whole;
    std::fill(zeroed.end() - 4096, zeroed.end(), std::byte{0});
    struct Case {
        char const* name;
        Bytes file;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"last byte missing", cut(whole.size() - 1), "FLAC 文件的最后一帧不完整或已损坏"},
        {"cut inside a frame", cut(whole.size() / 2), "FLAC 文件的最后一帧不完整或已损坏"},
        {"tail never written", zeroed, "FLAC 文件的最后一帧不完整或已损坏"},
        {"metadata only", cut(metadata), fmt::format("FLAC 文件第 {} 字节处（元数据之后）不是帧", metadata)},
        {"cut inside STREAMINFO", cut(20), "第 4 字节处的 FLAC 元数据块超出文件末尾"},
        {"cut inside a block header", cut(6), "第 4 字节处的 FLAC 元数据块不完整"},
    };
    for (auto const& [name, file, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(*dir_ / "damaged.flac", file);
        auto c = checkWholeBoxes(*dir_ / "damaged.flac");
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text(), error);
    }
}

}  // namespace
}  // namespace vd::mux
