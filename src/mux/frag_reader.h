// Reading one fragmented MP4 input: its initialisation boxes, then its movie
// fragments one 'moof'+'mdat' pair at a time. Only the decoded 'moof' and the
// 'mdat' header are held; payloads are copied file to file when written.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/error.h"
#include "mux/box.h"
#include "mux/byte_io.h"
#include "mux/file_io.h"

namespace vd::mux {

// What precedes the fragments of an input.
struct initInfo {
    std::optional<Ftyp> ftyp;     // the last top-level 'ftyp' before the first 'moof'
    Moov moov;                    // the last top-level 'moov' before the first 'moof'
    std::uint64_t fragStart = 0;  // file offset of the first top-level 'moof'
};

// Reads one box header at `offset`. Fails with end of input when the file
// ends at `offset` and with a cut input when it ends inside the header;
// refuses size 0 and sizes below the header's own length.
[[nodiscard]] Result<BoxHeader> readBoxHeader(InputFile const& file, std::uint64_t offset);

// One top-level box. 'ftyp', 'moov' and 'moof' are decoded (their size is
// capped by kMaxBoxInMemory); any other type is only checked to lie within
// the file and left unread (monostate). A box running past the end of the
// file is a cut input.
struct TopLevelBox {
    BoxHeader Header;
    std::variant<std::monostate, Ftyp, Moov, Moof> Box;
};
[[nodiscard]] Result<TopLevelBox> decodeBoxAt(InputFile const& file, std::uint64_t offset);

// Walks the top-level boxes from the start of the file up to the first 'moof'.
// Refuses a 'moov' whose sample tables list samples (see sampleTableEntries),
// and a file that ends before any 'moof'.
[[nodiscard]] Result<initInfo> readInit(InputFile const& file);

// Visits the 'traf' boxes of a 'moof' in order; nothing for an absent moof.
template <typename Moof_, typename Visit>
void eachTraf(Moof_* moof, Visit&& visit) {
    if (moof == nullptr) return;
    for (auto* traf : moof->trafs()) visit(*traf);
}

// Start time in seconds of a fragment: the first non-zero 'tfdt' time of its
// 'traf' boxes divided by the timescale; 0 without any.
[[nodiscard]] double moofTime(Moof const* moof, double timescale);

// One sample of a loaded fragment: where its bytes lie in the input and how
// long it lasts, in the track's timescale.
struct SampleRef {
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    std::uint32_t Duration = 0;
};

struct fragReader {
    InputFile const* file = nullptr;  // owned by the caller
    double timescale = 0;             // ticks per second of the input's track
    std::uint64_t pos = 0;            // offset of the next top-level box to read
    bool eof = false;                 // set at the end of the input or at an 'mfra'; then next only reports end

    // The loaded fragment, valid after a successful next.
    std::optional<Moof> moof;
    std::uint64_t moofOffset = 0;    // where it starts in the input
    std::uint64_t moofSize = 0;      // as stored in the input, header included
    Bytes mdatHeader;                // 8 or 16 bytes, exactly as stored
    std::int64_t payloadOffset = 0;  // input offset of the first payload byte
    std::int64_t payloadSize = 0;
    double startTime = 0;  // seconds

    // Loads the next fragment, passing over any other top-level box between
    // fragments. An error that isEndOfInput means the input has no further
    // fragment: the file ended at a box boundary or an 'mfra' came. A file
    // that ends inside any box, or with a 'moof' whose 'mdat' is missing or
    // shorter than its header says, is a cut input (isCutInput). Any other
    // error is damage, or a second 'moov'.
    [[nodiscard]] Result<void> next();

    // Calls visit for each sample of track `trackId` in the loaded fragment,
    // in order. Sample sizes and durations not given per sample come from
    // the 'tfhd', then from `defaults` (the track's 'trex', may be null).
    // Every such sample must lie within the fragment's 'mdat' payload.
    template <typename Visit>
    [[nodiscard]] Result<void> eachSample(std::uint32_t trackId, Trex const* defaults, Visit&& visit) const;

    // Writes the loaded fragment with the track ID (0 keeps it), every
    // present base_data_offset and the sequence number rewritten. The
    // rewritten 'moof' must keep its length, since 'trun' data offsets count
    // from its first byte.
    [[nodiscard]] Result<void> writeTo(BufferedWriter& out, std::uint64_t baseOffset, std::uint32_t trackId,
                                       std::uint32_t sequenceNumber);

private:
    // Takes the 'moof' found at pos and reads the 'mdat' header after it.
    [[nodiscard]] Result<void> load(Moof decoded, std::uint64_t size);

    // A run of samples as one 'trun' lists them.
    struct Run {
        Trun const* trun = nullptr;
        std::uint64_t start = 0;  // input offset of its first sample
        std::uint32_t defaultSize = 0;
        std::uint32_t defaultDuration = 0;
        bool visit = false;  // of the wanted track
    };
    // The runs of the loaded fragment, with where each starts.
    [[nodiscard]] Result<std::vector<Run>> runs(std::uint32_t trackId, Trex const* defaults) const;
    [[nodiscard]] Result<void> checkSample(std::uint64_t offset, std::uint64_t size) const;
};

template <typename Visit>
Result<void> fragReader::eachSample(std::uint32_t trackId, Trex const* defaults, Visit&& visit) const {
    VD_TRY_ASSIGN(list, runs(trackId, defaults));
    for (Run const& run : list) {
        Trun const& t = *run.trun;
        bool const sizes = (t.Flags & Trun::kSampleSizePresent) != 0;
        bool const durations = (t.Flags & Trun::kSampleDurationPresent) != 0;
        std::uint64_t at = run.start;
        for (std::uint32_t i = 0; i < t.SampleCount; ++i) {
            SampleRef s{at, sizes ? t.Samples[i].Size : run.defaultSize,
                        durations ? t.Samples[i].Duration : run.defaultDuration};
            VD_TRY(checkSample(s.Offset, s.Size));
            VD_TRY(visit(s));
            at += s.Size;
        }
    }
    return {};
}

}  // namespace vd::mux
