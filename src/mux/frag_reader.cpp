#include "mux/frag_reader.h"

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace vd::mux {

namespace {

Error headerCut(std::uint64_t offset) {
    return cutInput(fmt::format("box 头 @{} 被截断", offset));
}

Error pastEnd(FourCC type, std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return cutInput(fmt::format("{} @{} 声明 {} 字节，文件在 {} 字节处结束", fourccText(type), offset, size, fileSize));
}

// Where a box of `size` bytes at `offset` ends, or the largest offset there
// is when that does not fit.
std::uint64_t endOf(std::uint64_t offset, std::uint64_t size) {
    return size > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                      : offset + size;
}

}  // namespace

Result<BoxHeader> readBoxHeader(InputFile const& file, std::uint64_t offset) {
    std::array<std::byte, 16> buf{};
    if (auto r = file.readExact(offset, std::span(buf).first(8)); !r) {
        if (isCutInput(r.error())) return tl::unexpected(headerCut(offset));
        return tl::unexpected(r.error());
    }
    ByteReader r(std::span<std::byte const>(buf).first(8));
    BoxHeader h;
    h.Size = *r.u32();
    h.Type = *r.u32();
    h.HeaderLength = 8;
    if (h.Size == 1) {
        if (auto ext = file.readExact(offset + 8, std::span(buf).subspan(8, 8)); !ext) {
            // Part of the header is already read, so any shortfall is a cut.
            if (isEndOfInput(ext.error()) || isCutInput(ext.error())) return tl::unexpected(headerCut(offset));
            return tl::unexpected(ext.error());
        }
        ByteReader r64(std::span<std::byte const>(buf).subspan(8, 8));
        h.Size = *r64.u64();
        h.HeaderLength = 16;
    }
    VD_TRY(checkBoxHeader(h));
    return h;
}

Result<TopLevelBox> decodeBoxAt(InputFile const& file, std::uint64_t offset) {
    VD_TRY_ASSIGN(h, readBoxHeader(file, offset));
    TopLevelBox out{h, std::monostate{}};
    bool const inMemory = h.Type == Ftyp::Type || h.Type == Moov::Type || h.Type == Moof::Type;
    if (inMemory && h.Size > kMaxBoxInMemory) {
        return fail(fmt::format("box {} 大小 {} 超过上限 {}", fourccText(h.Type), h.Size, kMaxBoxInMemory));
    }
    // A box running past the end of the file is a cut, found before anything
    // is allocated or read for it.
    VD_TRY_ASSIGN(fileSize, file.sizeAtLeast(endOf(offset, h.Size)));
    if (offset > fileSize || h.Size > fileSize - offset)
        return tl::unexpected(pastEnd(h.Type, offset, h.Size, fileSize));
    if (!inMemory) return out;
    Bytes payload(static_cast<std::size_t>(h.Size - h.HeaderLength));
    if (auto r = file.readExact(offset + h.HeaderLength, payload); !r) {
        // The file shrank since its size was taken.
        if (isEndOfInput(r.error())) return tl::unexpected(pastEnd(h.Type, offset, h.Size, offset + h.HeaderLength));
        return tl::unexpected(r.error());
    }
    if (h.Type == Ftyp::Type) {
        VD_TRY_ASSIGN(b, decodeFtyp(h, payload));
        out.Box = std::move(b);
    } else if (h.Type == Moov::Type) {
        VD_TRY_ASSIGN(b, decodeMoov(h, payload));
        out.Box = std::move(b);
    } else {
        VD_TRY_ASSIGN(b, decodeMoof(h, payload));
        out.Box = std::move(b);
    }
    return out;
}

Result<initInfo> readInit(InputFile const& file) {
    std::optional<Ftyp> ftyp;
    std::optional<Moov> moov;
    std::uint64_t p = 0;
    for (;;) {
        auto box = decodeBoxAt(file, p);
        if (!box) return fail(fmt::format("解析 box @{} 失败", p), std::move(box.error()));
        if (auto* f = std::get_if<Ftyp>(&box->Box)) {
            ftyp = std::move(*f);
        } else if (auto* m = std::get_if<Moov>(&box->Box)) {
            // Samples listed in the 'moov' (a plain MP4, or one whose first
            // fragment ffmpeg kept in the 'moov') live in an 'mdat' outside
            // any fragment; the merge carries fragments only, and a copied
            // table would point at the wrong bytes of the output.
            for (Trak* t : m->traks()) {
                if (sampleTableEntries(*t) == 0) continue;
                Tkhd const* tkhd = t->tkhd();
                return fail(
                    fmt::format("不支持 moov 中的样本表：轨道 {} 在 moov 里列有样本（非分片或只部分分片的 MP4）",
                                tkhd != nullptr ? tkhd->TrackId : 0));
            }
            moov = std::move(*m);
        } else if (box->Header.Type == Moof::Type) {
            if (!moov) return fail("首个 moof 之前没有 moov");
            return initInfo{std::move(ftyp), std::move(*moov), p};
        }
        // decodeBoxAt guarantees the box lies within the file, and every size
        // is at least its header, so p strictly grows and cannot wrap.
        p += box->Header.Size;
    }
}

double moofTime(Moof const* moof, double timescale) {
    double r = 0;
    eachTraf(moof, [&](Traf const& traf) {
        if (Tfdt const* tfdt = traf.tfdt(); tfdt != nullptr && r == 0) {
            r = static_cast<double>(tfdt->BaseMediaDecodeTime) / timescale;
        }
    });
    return r;
}

Result<void> fragReader::next() {
    if (eof) return tl::unexpected(endOfInput());
    for (;;) {
        auto box = decodeBoxAt(*file, pos);
        if (!box) {
            // Only a file that ends where the next box would begin has ended;
            // one that ends inside a box is cut, and the error says so.
            if (isEndOfInput(box.error())) {
                eof = true;
                return tl::unexpected(endOfInput());
            }
            return fail(fmt::format("读取分片 @{} 失败", pos), std::move(box.error()));
        }
        if (auto* decoded = std::get_if<Moof>(&box->Box)) return load(std::move(*decoded), box->Header.Size);
        FourCC const type = box->Header.Type;
        // 'mfra' indexes the fragments and comes after the last one.
        if (type == fourcc("mfra")) {
            eof = true;
            return tl::unexpected(endOfInput());
        }
        // A second 'moov' may describe the samples after it differently, and
        // the output keeps only the first.
        if (type == Moov::Type) {
            return fail(fmt::format("读取分片 @{} 失败", pos), Error("分片之间出现新的 moov，不支持"));
        }
        // Concatenated DASH segments put 'styp', 'sidx', 'prft', 'emsg' or
        // 'free' between the fragments; no sample lives in any of them.
        // decodeBoxAt checked that the box lies within the file, so pos
        // strictly grows and stays within it.
        pos += box->Header.Size;
    }
}

Result<void> fragReader::load(Moof decoded, std::uint64_t size) {
    moof = std::move(decoded);
    moofOffset = pos;
    moofSize = size;
    std::uint64_t const m = pos + moofSize;

    // A 'moof' describes samples in the 'mdat' after it: without that 'mdat',
    // whole, the fragment is cut.
    auto mdat = readBoxHeader(*file, m);
    if (!mdat) {
        if (isEndOfInput(mdat.error())) return tl::unexpected(cutInput(fmt::format("moof @{} 之后没有 mdat", pos)));
        return tl::unexpected(std::move(mdat.error()));
    }
    if (mdat->Type != fourcc("mdat")) {
        return fail(fmt::format("@{} 期望 mdat，实际 {}", m, fourccText(mdat->Type)));
    }
    VD_TRY_ASSIGN(fileSize, file->sizeAtLeast(endOf(m, mdat->Size)));
    if (mdat->Size > fileSize - m) return tl::unexpected(pastEnd(mdat->Type, m, mdat->Size, fileSize));
    Bytes header(mdat->HeaderLength);
    VD_TRY(file->readExact(m, header));
    mdatHeader = std::move(header);
    payloadOffset = static_cast<std::int64_t>(m + mdat->HeaderLength);
    payloadSize = static_cast<std::int64_t>(mdat->Size - mdat->HeaderLength);
    startTime = moofTime(&*moof, timescale);
    pos += mdat->Size + moofSize;
    return {};
}

Result<std::vector<fragReader::Run>> fragReader::runs(std::uint32_t trackId, Trex const* defaults) const {
    if (!moof) return fail("没有已读取的分片");
    std::vector<Run> out;
    // Where sample data starts when a 'tfhd' gives no base: the 'moof' for
    // the first 'traf', the end of the previous one's data for the others.
    std::uint64_t previousEnd = moofOffset;
    for (Traf const* traf : moof->trafs()) {
        Tfhd const* tfhd = traf->tfhd();
        if (tfhd == nullptr) return fail(fmt::format("分片 @{} 的 traf 中没有 tfhd", moofOffset));
        std::uint64_t base = previousEnd;
        if (tfhd->Flags & Tfhd::kBaseDataOffsetPresent) {
            base = tfhd->BaseDataOffset;
        } else if (tfhd->Flags & Tfhd::kDefaultBaseIsMoof) {
            base = moofOffset;
        }
        Run run;
        run.visit = tfhd->TrackId == trackId;
        run.defaultSize = (tfhd->Flags & Tfhd::kDefaultSampleSizePresent) ? tfhd->DefaultSampleSize
                          : defaults != nullptr                           ? defaults->DefaultSampleSize
                                                                          : 0;
        run.defaultDuration = (tfhd->Flags & Tfhd::kDefaultSampleDurationPresent) ? tfhd->DefaultSampleDuration
                              : defaults != nullptr                               ? defaults->DefaultSampleDuration
                                                                                  : 0;
        // A 'trun' without a data offset goes on where the one before ended.
        std::uint64_t at = base;
        for (auto const& c : traf->Children) {
            auto const* trun = std::get_if<Trun>(&c);
            if (trun == nullptr) continue;
            if (trun->Flags & Trun::kDataOffsetPresent) {
                auto const offset = static_cast<std::int32_t>(trun->DataOffset);
                if (offset < 0 && static_cast<std::uint64_t>(-std::int64_t{offset}) > base) {
                    return fail(fmt::format("分片 @{} 的 trun data_offset {} 指向文件开头之前", moofOffset, offset));
                }
                at = base + static_cast<std::uint64_t>(std::int64_t{offset});
            }
            run.trun = trun;
            run.start = at;
            out.push_back(run);
            if (trun->Flags & Trun::kSampleSizePresent) {
                for (auto const& s : trun->Samples) at += s.Size;
            } else {
                at += std::uint64_t{trun->SampleCount} * run.defaultSize;
            }
        }
        previousEnd = at;
    }
    std::erase_if(out, [](Run const& r) { return !r.visit; });
    return out;
}

Result<void> fragReader::checkSample(std::uint64_t offset, std::uint64_t size) const {
    auto const begin = static_cast<std::uint64_t>(payloadOffset);
    auto const end = begin + static_cast<std::uint64_t>(payloadSize);
    if (offset < begin || offset > end || size > end - offset) {
        return fail(fmt::format("分片 @{} 的样本 @{}（{} 字节）不在其 mdat 数据 @{}–{} 之内", moofOffset, offset, size,
                                begin, end));
    }
    return {};
}

Result<void> fragReader::writeTo(BufferedWriter& out, std::uint64_t baseOffset, std::uint32_t trackId,
                                 std::uint32_t sequenceNumber) {
    Moof* m = moof ? &*moof : nullptr;
    eachTraf(m, [&](Traf& traf) {
        Tfhd* tfhd = traf.tfhd();
        if (tfhd == nullptr) return;
        if (trackId != 0) tfhd->TrackId = trackId;
        // Only rewritten where present: adding the field would grow the
        // 'moof' and shift every 'trun' data offset.
        if (tfhd->Flags & Tfhd::kBaseDataOffsetPresent) tfhd->BaseDataOffset = baseOffset;
    });
    if (m == nullptr) return fail("没有已读取的分片");
    if (Mfhd* mfhd = m->mfhd()) mfhd->SequenceNumber = sequenceNumber;

    Bytes encoded;
    VD_TRY(encode(*m, encoded));
    if (encoded.size() != moofSize) {
        return fail(fmt::format("moof 编码后长度 {} != 原始 {}，data_offset 会失效", encoded.size(), moofSize));
    }
    VD_TRY(out.write(encoded));
    VD_TRY(out.write(mdatHeader));
    return out.copyFrom(*file, static_cast<std::uint64_t>(payloadOffset), static_cast<std::uint64_t>(payloadSize));
}

}  // namespace vd::mux
