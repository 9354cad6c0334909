// A file's own tags and chapters, added to its 'moov' with the box layer's
// typed boxes; nothing here reads or moves a media sample.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/strings.h"
#include "mux/box.h"
#include "mux/movie.h"
#include "mux/mux.h"

namespace vd::mux {
namespace {

constexpr std::size_t kMaxChapters = 255;     // 'chpl' counts them in 8 bits
constexpr std::size_t kMaxTitleBytes = 255;   // and each title's length
constexpr std::uint32_t kChapterScale = 1000;  // the chapter track's ticks per second

Bytes bytesOf(std::string_view s) {
    Bytes out(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

Bytes hexBytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::byte>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Text as a tag holds it: valid UTF-8 without control characters (line
// breaks kept), at most `cap` bytes cut at a character's start.
std::string tagText(std::string_view raw, std::size_t cap) {
    std::string out;
    forEachChar(toValidUtf8(raw), [&](std::int32_t cp, std::string_view bytes) {
        if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp < 0xA0)) return;
        if (out.size() + bytes.size() > cap) {
            cap = 0;
            return;
        }
        out += bytes;
    });
    return out;
}

std::uint32_t pictureType(std::string_view b) {
    if (b.size() > 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return DataBox::kJpeg;
    if (b.size() > 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return DataBox::kPng;
    return 0;
}

IlstItem item(FourCC type, std::uint32_t indicator, Bytes value) {
    IlstItem it;
    it.Type = type;
    DataBox data;
    data.TypeIndicator = indicator;
    data.Value = std::move(value);
    it.Children.emplace_back(std::move(data));
    return it;
}

// The 'udta' as a child the 'moov' keeps as it is.
Result<RawBox> rawUdta(Udta const& udta) {
    Bytes b;
    VD_TRY(encode(udta, b));
    if (b.size() < 8 || encodedSize(udta) > 0xFFFFFFFFu) return fail("udta 过大");
    return RawBox{Udta::Type, false, Bytes(b.begin() + 8, b.end())};
}

// The chapters as the file keeps them: sorted, the first from 0, distinct
// starts, before the end when it is known, each with a title.
std::vector<Chapter> cleanChapters(Metadata const& tags) {
    std::vector<Chapter> list = tags.Chapters;
    std::stable_sort(list.begin(), list.end(), [](Chapter const& a, Chapter const& b) { return a.StartMs < b.StartMs; });
    std::vector<Chapter> out;
    for (auto& c : list) {
        if (out.size() == kMaxChapters) break;
        if (!out.empty() && c.StartMs <= out.back().StartMs) continue;
        if (tags.DurationMs > 0 && c.StartMs >= tags.DurationMs && !out.empty()) break;
        c.Title = tagText(c.Title, kMaxTitleBytes);
        std::replace(c.Title.begin(), c.Title.end(), '\n', ' ');
        if (trimSpace(c.Title).empty()) c.Title = fmt::format("第 {} 章", out.size() + 1);
        out.push_back(std::move(c));
    }
    if (!out.empty()) out.front().StartMs = 0;
    return out;
}

// A text sample of QuickTime's chapter track: the title's length and bytes,
// then an 'encd' box saying they are UTF-8.
Bytes chapterSample(std::string const& title) {
    Bytes out;
    ByteWriter w(out);
    w.u16(static_cast<std::uint16_t>(title.size()));
    w.bytes(bytesOf(title));
    w.u32(12);
    w.u32(fourcc("encd"));
    w.u32(0x00000100);
    return out;
}

RawBox rawOf(char const (&type)[5], Bytes payload) {
    return RawBox{fourcc(type), false, std::move(payload)};
}

// The chapter track: a disabled text track whose samples are the titles,
// each lasting until the next chapter; its 'stco' is set once the file's
// layout is known.
Trak chapterTrak(std::vector<Chapter> const& chapters, std::uint64_t endMs, std::uint32_t id,
                 std::uint32_t movieScale) {
    std::vector<std::uint32_t> durations;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        std::uint64_t const next = i + 1 < chapters.size() ? chapters[i + 1].StartMs : endMs;
        std::uint64_t const d = next > chapters[i].StartMs ? next - chapters[i].StartMs : 1000;
        durations.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(d, 0xFFFFFFFFu)));
    }
    std::uint64_t total = 0;
    for (auto d : durations) total += d;

    Tkhd tkhd;
    tkhd.Flags = 2;  // in the movie, not enabled: no player shows it as a text track
    tkhd.TrackId = id;
    tkhd.Duration = total * movieScale / kChapterScale;
    if (tkhd.Duration > 0xFFFFFFFFu) tkhd.Version = 1;
    {
        ByteWriter t(tkhd.Tail);
        t.u64(0);  // reserved
        t.u16(0);  // layer
        t.u16(0);  // alternate group
        t.u16(0);  // volume
        t.u16(0);  // reserved
        for (std::uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) t.u32(m);  // identity
        t.u32(0);  // width
        t.u32(0);  // height
    }
    Mdhd mdhd;
    mdhd.Timescale = kChapterScale;
    mdhd.Duration = total;
    if (total > 0xFFFFFFFFu) mdhd.Version = 1;
    mdhd.Tail = hexBytes("55c40000");  // language "und"
    Hdlr hdlr;
    hdlr.HandlerType = fourcc("text");
    hdlr.Tail = bytesOf(std::string(12, '\0') + "Chapters" + std::string(1, '\0'));

    Bytes stts, stsc, stsz, stco;
    {
        ByteWriter w(stts);
        w.u32(0);
        w.u32(static_cast<std::uint32_t>(durations.size()));
        for (auto d : durations) {
            w.u32(1);
            w.u32(d);
        }
    }
    {
        ByteWriter w(stsc);  // every sample in the one chunk
        w.u32(0);
        w.u32(1);
        w.u32(1);
        w.u32(static_cast<std::uint32_t>(chapters.size()));
        w.u32(1);
    }
    {
        ByteWriter w(stsz);
        w.u32(0);
        w.u32(0);
        w.u32(static_cast<std::uint32_t>(chapters.size()));
        for (auto const& c : chapters) w.u32(static_cast<std::uint32_t>(chapterSample(c.Title).size()));
    }
    {
        ByteWriter w(stco);
        w.u32(0);
        w.u32(1);
        w.u32(0);  // set by addTags
    }
    Stsd stsd;
    stsd.EntryCount = 1;
    // QuickTime's text sample entry as ffmpeg writes it for chapters: display
    // flags, justification, colours, the text box, a default style and a
    // font table of one unnamed font.
    stsd.Children.emplace_back(rawOf(
        "text", hexBytes("0000000000000001000000010000000000000000000000000000000000000001000000000000"
                         "0000000d667461620001000100")));
    Stbl stbl;
    stbl.Children.emplace_back(std::move(stsd));
    stbl.Children.emplace_back(rawOf("stts", std::move(stts)));
    stbl.Children.emplace_back(rawOf("stsc", std::move(stsc)));
    stbl.Children.emplace_back(rawOf("stsz", std::move(stsz)));
    stbl.Children.emplace_back(rawOf("stco", std::move(stco)));
    Minf minf;
    // The generic media header QuickTime wants of a text track.
    minf.Children.emplace_back(rawOf(
        "gmhd", hexBytes("00000018676d696e00000000004080008000800000000000"  // 'gmin'
                         "0000002c746578740001000000000000000000000000000000010000"    // 'text'
                         "00000000000000000000000040000000")));
    minf.Children.emplace_back(rawOf("dinf", hexBytes("0000001c6472656600000000000000010000000c75726c2000000001")));
    minf.Children.emplace_back(std::move(stbl));
    Mdia mdia;
    mdia.Children.emplace_back(std::move(mdhd));
    mdia.Children.emplace_back(std::move(hdlr));
    mdia.Children.emplace_back(std::move(minf));
    Trak trak;
    trak.Children.emplace_back(std::move(tkhd));
    trak.Children.emplace_back(std::move(mdia));
    return trak;
}

// The first track names the chapter track in its 'tref'.
void referChapters(Trak& trak, std::uint32_t chapterId) {
    Bytes chap;
    ByteWriter w(chap);
    w.u32(12);
    w.u32(fourcc("chap"));
    w.u32(chapterId);
    for (auto& c : trak.Children) {
        if (auto* raw = std::get_if<RawBox>(&c); raw && raw->Type == fourcc("tref")) {
            raw->Payload.insert(raw->Payload.end(), chap.begin(), chap.end());
            return;
        }
    }
    auto at = std::find_if(trak.Children.begin(), trak.Children.end(),
                           [](auto const& c) { return std::holds_alternative<Mdia>(c); });
    trak.Children.insert(at, rawOf("tref", std::move(chap)));
}

}  // namespace

bool Metadata::empty() const {
    return Title.empty() && Artist.empty() && Date.empty() && Description.empty() && Comment.empty() &&
           Cover.empty() && Chapters.empty();
}

Result<Bytes> addTags(Moov& moov, Metadata const& tags, std::uint64_t moovOffset) {
    if (tags.empty()) return Bytes{};
    std::erase_if(moov.Children, [](auto const& c) {
        auto const* raw = std::get_if<RawBox>(&c);
        return raw && raw->Type == fourcc("udta");
    });

    Udta udta;
    Ilst ilst;
    auto text = [&](char const (&type)[5], std::string const& value) {
        std::string const t = tagText(value, 1u << 20);
        if (!t.empty()) ilst.Children.emplace_back(item(fourcc(type), DataBox::kUtf8, bytesOf(t)));
    };
    text("\xA9nam", tags.Title);
    text("\xA9" "ART", tags.Artist);
    text("\xA9" "day", tags.Date);
    text("desc", tags.Description);
    text("\xA9" "cmt", tags.Comment);
    if (std::uint32_t const kind = pictureType(tags.Cover); kind != 0)
        ilst.Children.emplace_back(item(fourcc("covr"), kind, bytesOf(tags.Cover)));
    if (!ilst.Children.empty()) {
        Meta meta;
        Hdlr hdlr;
        hdlr.HandlerType = fourcc("mdir");
        hdlr.Tail = bytesOf(std::string("appl") + std::string(9, '\0'));
        meta.Children.emplace_back(std::move(hdlr));
        meta.Children.emplace_back(std::move(ilst));
        udta.Children.emplace_back(std::move(meta));
    }

    std::vector<Chapter> const chapters = cleanChapters(tags);
    if (!chapters.empty()) {
        Chpl chpl;
        for (auto const& c : chapters) chpl.Entries.push_back({c.StartMs * 10000, bytesOf(c.Title)});
        chpl.Count = static_cast<std::uint8_t>(chpl.Entries.size());
        udta.Children.emplace_back(std::move(chpl));
    }
    if (!udta.Children.empty()) {
        VD_TRY_ASSIGN(raw, rawUdta(udta));
        moov.Children.emplace_back(std::move(raw));
    }
    if (chapters.empty()) return Bytes{};

    auto traks = moov.traks();
    if (traks.empty()) return fail("moov 中没有 trak，无法加入章节");
    std::uint32_t highest = 0;
    for (std::uint32_t id : trackIds(moov)) highest = std::max(highest, id);
    if (highest == std::numeric_limits<std::uint32_t>::max()) return fail("轨道 ID 已用尽，无法加入章节轨道");
    std::uint32_t const chapterId = highest + 1;
    referChapters(*traks.front(), chapterId);
    Mvhd const* mvhd = moov.mvhd();
    std::uint32_t const movieScale = mvhd && mvhd->Timescale ? mvhd->Timescale : kChapterScale;
    std::uint64_t const endMs = tags.DurationMs > chapters.back().StartMs ? tags.DurationMs
                                                                          : chapters.back().StartMs + 1000;
    moov.addTrak(chapterTrak(chapters, endMs, chapterId, movieScale));
    raiseNextTrackId(moov);

    // The samples follow the 'moov' in an 'mdat' of their own; the one
    // chunk's offset is known once the 'moov' is, and setting it changes no
    // size.
    Bytes samples;
    for (auto const& c : chapters) {
        Bytes one = chapterSample(c.Title);
        samples.insert(samples.end(), one.begin(), one.end());
    }
    Bytes mdat;
    ByteWriter w(mdat);
    w.u32(static_cast<std::uint32_t>(samples.size() + 8));  // at most 255 titles of 255 bytes
    w.u32(fourcc("mdat"));
    w.bytes(samples);

    std::uint64_t const samplesAt = moovOffset + encodedSize(moov) + 8;
    if (samplesAt > 0xFFFFFFFFu) return fail("章节数据的位置超出 32 位");
    Trak* chapter = moov.traks().back();
    Stbl* stbl = chapter->mdia()->minf()->stbl();
    for (auto& c : stbl->Children) {
        if (auto* raw = std::get_if<RawBox>(&c); raw && raw->Type == fourcc("stco")) {
            for (int i = 0; i < 4; ++i)
                raw->Payload[8 + static_cast<std::size_t>(i)] = static_cast<std::byte>(samplesAt >> (24 - 8 * i));
        }
    }
    return mdat;
}

}  // namespace vd::mux
