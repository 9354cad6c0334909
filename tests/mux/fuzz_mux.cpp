// libFuzzer target over the whole input path of the merge: the box layer on
// its own (anything that decodes must encode back to the same bytes), the
// fragment reader walking and rewriting every fragment, a full merge of two
// inputs cut from the same data, and the input written alone as a video and
// as audio.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mux/box.h"
#include "mux/frag_reader.h"
#include "mux/mux.h"

namespace {

using namespace vd::mux;
using vd::Result;

std::filesystem::path& scratchDir() {
    static std::filesystem::path dir;
    return dir;
}

void removeScratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratchDir(), ec);
}

// Files live in memory where possible: the target writes several per input.
std::filesystem::path scratch(char const* name) {
    auto& dir = scratchDir();
    if (dir.empty()) {
        std::filesystem::path const base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
        dir = base / ("vd_fuzz_mux_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::atexit(removeScratch);
    }
    return dir / name;
}

void writeFile(std::filesystem::path const& p, std::uint8_t const* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
}

template <typename T>
void roundTrip(BoxHeader const& h, std::span<std::byte const> whole,
               Result<T> (*decode)(BoxHeader const&, std::span<std::byte const>)) {
    auto box = decode(h, whole.subspan(h.HeaderLength));
    if (!box) return;
    Bytes out;
    if (!encode(*box, out)) std::abort();
    if (out.size() != encodedSize(*box)) std::abort();
    if (out.size() != whole.size() || !std::equal(out.begin(), out.end(), whole.begin())) std::abort();
}

void boxLayer(std::uint8_t const* data, std::size_t size) {
    auto const bytes = std::as_bytes(std::span(data, size));
    ByteReader r(bytes);
    auto h = parseBoxHeader(r);
    if (!h || h->Size > bytes.size()) return;
    auto const whole = bytes.first(static_cast<std::size_t>(h->Size));
    roundTrip<Ftyp>(*h, whole, decodeFtyp);
    roundTrip<Moov>(*h, whole, decodeMoov);
    roundTrip<Moof>(*h, whole, decodeMoof);
}

void reader(std::filesystem::path const& in) {
    auto file = InputFile::open(in);
    if (!file) return;
    auto init = readInit(*file);
    if (!init) return;
    auto outFile = OutputFile::create(scratch("walk.out"));
    if (!outFile) return;
    BufferedWriter out(*outFile, 64 << 10);
    fragReader fr;
    fr.file = &*file;
    fr.timescale = 1000;
    fr.pos = init->fragStart;
    std::uint64_t written = 0;
    for (std::uint32_t seq = 1; fr.next(); ++seq) {
        if (!fr.writeTo(out, written, seq % 3, seq)) break;
        written += fr.moofSize + fr.mdatHeader.size() + static_cast<std::uint64_t>(fr.payloadSize);
    }
}

// Outputs are only ever created anew, so each run starts without one.
void merge(std::filesystem::path const& video, std::filesystem::path const& audio) {
    std::error_code ec;
    std::filesystem::remove(scratch("out.mp4"), ec);
    (void)MergeFragmented(video, audio, scratch("out.mp4"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    boxLayer(data, size);

    auto const whole = scratch("whole.mp4");
    writeFile(whole, data, size);
    reader(whole);

    // Two inputs from one: the first two bytes choose where to cut.
    if (size >= 2) {
        std::size_t const cut = 2 + ((std::size_t{data[0]} << 8 | data[1]) % (size - 1));
        writeFile(scratch("v.m4s"), data + 2, cut - 2);
        writeFile(scratch("a.m4s"), data + cut, size - cut);
        merge(scratch("v.m4s"), scratch("a.m4s"));
        // The same file on both sides: every track ID clashes.
        merge(whole, whole);
    }
    // The input alone, as the video of a silent item and as audio saved on
    // its own (a FLAC track goes through the sample walk and the STREAMINFO
    // checks).
    merge(whole, {});
    (void)audioKindOf(whole);
    std::error_code ec;
    std::filesystem::remove(scratch("audio.out"), ec);
    (void)writeAudioOnly(whole, scratch("audio.out"));
    return 0;
}
