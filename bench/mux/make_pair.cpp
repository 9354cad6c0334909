// Builds a large, valid DASH-style stream file from a small one by repeating
// its fragments with decode times shifted by the source's duration, so the
// result plays as the source on a loop. Used to feed the merge benchmark:
//
//   mux_bench_make_pair [--dolby-vision] <source.m4s> <output.m4s> <minimum MiB> [loops]
//
// With `loops` the source is repeated exactly that many times (the size is
// then ignored), so an audio file can be made as long as a video file.
// --dolby-vision turns an HEVC source into a Dolby Vision one the way the
// service labels it: a dvcC record (profile 8.6, RPU and base layer,
// HDR10-compatible) in the sample entry, renamed dvh1 (dvhe for hev1).
// The output is 'ftyp', 'moov', then 'moof'/'mdat' pairs (any 'sidx' of the
// source is dropped, since it would no longer describe the file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mux/box.h"
#include "mux/frag_reader.h"

using namespace vd::mux;

namespace {

struct Fragment {
    Moof moof;
    Bytes mdat;  // header and payload
};

[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "make_pair: %s\n", what.c_str());
    std::exit(1);
}

// Ticks covered by one fragment: per-sample durations, else the tfhd
// default, else the trex default.
std::uint64_t duration(Moof& moof, std::uint32_t trexDefault) {
    std::uint64_t total = 0;
    for (Traf* traf : moof.trafs()) {
        std::uint32_t def = trexDefault;
        if (Tfhd* t = traf->tfhd(); t && (t->Flags & Tfhd::kDefaultSampleDurationPresent))
            def = t->DefaultSampleDuration;
        for (auto& c : traf->Children) {
            auto* trun = std::get_if<Trun>(&c);
            if (trun == nullptr) continue;
            if (trun->Flags & Trun::kSampleDurationPresent) {
                for (auto const& s : trun->Samples) total += s.Duration;
            } else {
                total += std::uint64_t{trun->SampleCount} * def;
            }
        }
        break;  // one track per file
    }
    return total;
}

// Adds the Dolby Vision record to the first track's HEVC sample entry.
void makeDolbyVision(Moov& moov) {
    auto traks = moov.traks();
    Stsd* stsd = traks.empty() ? nullptr : traks.front()->stsd();
    auto* entry =
        stsd != nullptr && !stsd->Children.empty() ? std::get_if<VisualSampleEntry>(&stsd->Children.front()) : nullptr;
    if (entry == nullptr || (entry->Type != fourcc("hvc1") && entry->Type != fourcc("hev1"))) {
        die("--dolby-vision needs an HEVC source");
    }
    DolbyVisionConfig dv;
    dv.Type = fourcc("dvcC");
    dv.VersionMajor = 1;
    dv.Bits = (8 << 9) | (6 << 3) | 4 | 1;
    dv.Compatibility = 1 << 4;
    dv.Reserved = Bytes(19);
    entry->Children.emplace_back(std::move(dv));
    entry->Type = entry->Type == fourcc("hvc1") ? fourcc("dvh1") : fourcc("dvhe");
}

}  // namespace

int main(int argc, char** argv) {
    bool dolbyVision = false;
    if (argc > 1 && std::string(argv[1]) == "--dolby-vision") {
        dolbyVision = true;
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 5) {
        die("usage: mux_bench_make_pair [--dolby-vision] <source.m4s> <output.m4s> <minimum MiB> [loops]");
    }
    std::uint64_t const target = std::strtoull(argv[3], nullptr, 10) << 20;
    std::uint64_t const loops = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;

    auto in = InputFile::open(argv[1]);
    if (!in) die(in.error().text());
    auto init = readInit(*in);
    if (!init) die(init.error().text());
    if (dolbyVision) makeDolbyVision(init->moov);
    std::uint32_t trexDefault = 0;
    if (Mvex* mvex = init->moov.mvex(); mvex && !mvex->trexes().empty()) {
        trexDefault = mvex->trexes().front()->DefaultSampleDuration;
    }

    std::vector<Fragment> frags;
    std::uint64_t first = 0, period = 0;
    fragReader r;
    r.file = &*in;
    r.timescale = 1;
    r.pos = init->fragStart;
    while (r.next()) {
        Fragment f{std::move(*r.moof), r.mdatHeader};
        std::size_t const head = f.mdat.size();
        f.mdat.resize(head + static_cast<std::size_t>(r.payloadSize));
        if (!in->readExact(static_cast<std::uint64_t>(r.payloadOffset), std::span(f.mdat).subspan(head))) {
            die("source payload cut short");
        }
        Tfdt* tfdt = f.moof.trafs().at(0)->tfdt();
        if (tfdt == nullptr) die("source fragment without tfdt");
        if (frags.empty()) first = tfdt->BaseMediaDecodeTime;
        period = tfdt->BaseMediaDecodeTime + duration(f.moof, trexDefault) - first;
        frags.push_back(std::move(f));
    }
    if (frags.empty()) die("source has no fragments");

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    Bytes head;
    if (init->ftyp && !encode(*init->ftyp, head)) die("encoding ftyp");
    if (!encode(init->moov, head)) die("encoding moov");
    out.write(reinterpret_cast<char const*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::uint64_t written = head.size();
    std::uint32_t seq = 0;
    std::uint64_t loop = 0;
    for (; loops != 0 ? loop < loops : written < target; ++loop) {
        for (auto& f : frags) {
            Moof moof = f.moof;
            for (Traf* traf : moof.trafs()) {
                if (Tfdt* t = traf->tfdt()) t->BaseMediaDecodeTime += loop * period;
                if (Tfhd* t = traf->tfhd(); t && (t->Flags & Tfhd::kBaseDataOffsetPresent)) t->BaseDataOffset = written;
            }
            if (Mfhd* m = moof.mfhd()) m->SequenceNumber = ++seq;
            Bytes enc;
            if (auto e = encode(moof, enc); !e) die(e.error().text());
            out.write(reinterpret_cast<char const*>(enc.data()), static_cast<std::streamsize>(enc.size()));
            out.write(reinterpret_cast<char const*>(f.mdat.data()), static_cast<std::streamsize>(f.mdat.size()));
            written += enc.size() + f.mdat.size();
        }
    }
    if (!out.flush()) die("writing output");
    std::printf("%s: %llu bytes, %u fragments, loops=%llu\n", argv[2], static_cast<unsigned long long>(written), seq,
                static_cast<unsigned long long>(loop));
    return 0;
}
