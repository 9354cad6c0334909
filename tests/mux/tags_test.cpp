// A merged file that knows what it is: tags and chapters as ffprobe lists
// them, each of the two chapter forms read on its own, the media left byte
// for byte as the merge without tags writes it, and hostile tag values kept
// within what the boxes can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mux/box.h"
#include "mux/frag_reader.h"
#include "mux/mux.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using Json = nlohmann::json;
using test::TempDir;

std::string text(Bytes const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}
Bytes bytes(std::string const& s) {
    Bytes b(s.size());
    std::transform(s.begin(), s.end(), b.begin(), [](char c) { return static_cast<std::byte>(c); });
    return b;
}

class Tags : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::haveTool("ffprobe") && test::haveTool("ffmpeg")) << "ffprobe/ffmpeg not on PATH";
    }

    // A small JPEG picture, made by ffmpeg.
    std::string cover() {
        auto const f = dir_ / "cover.jpg";
        test::run(fmt::format("ffmpeg -v error -f lavfi -i color=c=red:s=32x24 -frames:v 1 -y '{}'", f.string()));
        return text(test::readFile(f));
    }

    Metadata sample() {
        Metadata m;
        m.Title = "【手工】用报废机械硬盘做一个桌面时钟";
        m.Artist = "木工小张的桌子";
        m.Date = "2025-02-12";
        m.Description = "三集讲完：拆解、清洁、组装。\n工具清单在评论区。";
        m.Comment = "https://www.bilibili.com/video/BV1QdNneVETC/";
        m.Cover = cover();
        m.Chapters = {{0, "开场"}, {1200, "正题"}};
        m.DurationMs = 2000;
        return m;
    }

    Json probe(std::filesystem::path const& f) {
        std::string const out = test::run(fmt::format(
            "ffprobe -v error -show_chapters -show_entries format_tags:stream=codec_type,codec_name:stream_disposition="
            "attached_pic -of json '{}'",
            f.string()));
        return Json::parse(out, nullptr, false);
    }

    static std::vector<std::string> chapterTitles(Json const& p) {
        std::vector<std::string> out;
        for (auto const& c : p["chapters"])
            out.push_back(c["start_time"].get<std::string>().substr(0, 4) + " " + c["tags"]["title"].get<std::string>());
        return out;
    }

    TempDir dir_;
};

TEST_F(Tags, PlayersListTheTagsTheCoverAndTheChapters) {
    auto const out = dir_ / "tagged.mp4";
    auto r = MergeFragmented(test::fixture("h264_sidx.m4s"), test::fixture("aac_sidx.m4s"), out, sample());
    ASSERT_TRUE(r) << r.error().text();

    Json const p = probe(out);
    ASSERT_TRUE(p.is_object());
    Json const& tags = p["format"]["tags"];
    EXPECT_EQ(tags["title"], "【手工】用报废机械硬盘做一个桌面时钟");
    EXPECT_EQ(tags["artist"], "木工小张的桌子");
    EXPECT_EQ(tags["date"], "2025-02-12");
    EXPECT_EQ(tags["description"], "三集讲完：拆解、清洁、组装。\n工具清单在评论区。");
    EXPECT_EQ(tags["comment"], "https://www.bilibili.com/video/BV1QdNneVETC/");
    EXPECT_EQ(chapterTitles(p), (std::vector<std::string>{"0.00 开场", "1.20 正题"}));
    // The picture and audio streams, the cover as an attached picture, and
    // the chapter track as data that nothing plays.
    std::vector<std::string> streams;
    for (auto const& s : p["streams"])
        streams.push_back(s["codec_type"].get<std::string>() + ":" + s.value("codec_name", std::string("?")) +
                          (s["disposition"]["attached_pic"] == 1 ? " cover" : ""));
    EXPECT_EQ(streams, (std::vector<std::string>{"video:h264", "audio:aac", "data:bin_data", "video:mjpeg cover"}));
    // The picture's size, which the comments are laid out on, read back
    // from the tagged file.
    auto size = pictureSize(out);
    ASSERT_TRUE(size) << size.error().text();
    std::string const wh = test::run(fmt::format(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '{}'", out.string()));
    EXPECT_EQ(fmt::format("{}x{}\n", size->first, size->second), wh.substr(0, wh.find('\n') + 1));

    int status = -1;
    EXPECT_EQ(test::run(fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -f null - 2>&1", out.string()),
                        &status),
              "");
    EXPECT_EQ(status, 0);

    // Each chapter form read alone: with 'chpl' turned into free space the
    // chapter track still names them, and with the reference to the track
    // turned into another kind 'chpl' still does.
    std::string const whole = text(test::readFile(out));
    auto renamed = [&](std::string const& from, std::string const& to, std::string const& name) {
        std::string copy = whole;
        auto at = copy.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) copy.replace(at, from.size(), to);
        EXPECT_EQ(copy.find(from), std::string::npos) << from << " appears once";
        test::writeFile(dir_ / name, bytes(copy));
        return dir_ / name;
    };
    EXPECT_EQ(chapterTitles(probe(renamed("chpl", "free", "track-only.mp4"))),
              (std::vector<std::string>{"0.00 开场", "1.20 正题"}));
    std::string const chap = std::string("\0\0\0\x0c", 4) + "chap";
    EXPECT_EQ(chapterTitles(probe(renamed(chap, std::string("\0\0\0\x0c", 4) + "xxxx", "chpl-only.mp4"))),
              (std::vector<std::string>{"0.00 开场", "1.20 正题"}));
}

// The boxes of a file: the 'moov' decoded, and what follows the 'moov' (and
// the chapters' 'mdat' after it, when there is one) as top-level boxes.
struct Layout {
    Bytes ftyp;
    Moov moov;
    Bytes moovBytes;
    std::uint64_t fragmentsAt = 0;
    std::vector<std::pair<BoxHeader, Bytes>> after;  // header and payload
};

Layout layoutOf(std::filesystem::path const& f, bool skipChapterData) {
    Bytes const all = test::readFile(f);
    Layout l;
    std::size_t at = 0;
    while (at < all.size()) {
        ByteReader r{std::span(all).subspan(at)};
        auto h = parseBoxHeader(r);
        EXPECT_TRUE(h) << "box at " << at;
        if (!h) break;
        auto const payload = std::span(all).subspan(at + h->HeaderLength, h->Size - h->HeaderLength);
        if (h->Type == Moov::Type) {
            auto m = decodeMoov(*h, payload);
            EXPECT_TRUE(m) << m.error().text();
            l.moov = std::move(*m);
            l.moovBytes.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(at + h->Size));
            l.fragmentsAt = at + h->Size;
        } else if (h->Type == Ftyp::Type) {
            l.ftyp.assign(payload.begin(), payload.end());
        } else if (skipChapterData && h->Type == fourcc("mdat") && l.after.empty()) {
            l.fragmentsAt = at + h->Size;  // the chapters' samples
        } else {
            l.after.emplace_back(*h, Bytes(payload.begin(), payload.end()));
        }
        at += h->Size;
    }
    return l;
}

TEST_F(Tags, TheMediaIsByteForByteWhatTheMergeWithoutTagsWrites) {
    struct Case {
        char const* video;
        char const* audio;
    };
    Case const cases[] = {
        {"h264_sidx.m4s", "aac_sidx.m4s"},    // relative offsets, 'sidx'
        {"hevc_abs.m4s", "aac_abs_id2.m4s"},  // absolute base_data_offset
        {"h264_styp.m4s", "aac_prft.m4s"},    // 'styp', 'prft', 'mfra'
        {"h264_id2.m4s", ""},                 // video alone
    };
    Metadata const tags = sample();
    for (auto const& [video, audio] : cases) {
        SCOPED_TRACE(video);
        auto const plain = dir_ / "plain.mp4";
        auto const tagged = dir_ / "tagged.mp4";
        std::filesystem::remove(plain);
        std::filesystem::remove(tagged);
        auto const a = *audio ? test::fixture(audio) : std::filesystem::path();
        ASSERT_TRUE(MergeFragmented(test::fixture(video), a, plain));
        ASSERT_TRUE(MergeFragmented(test::fixture(video), a, tagged, tags));

        Layout p = layoutOf(plain, false);
        Layout t = layoutOf(tagged, true);
        EXPECT_EQ(t.ftyp, p.ftyp);

        // The tags stripped: the 'udta', the chapter track, the first track's
        // reference to it and the next track ID raised past it.
        std::erase_if(t.moov.Children, [](auto const& c) {
            if (auto const* raw = std::get_if<RawBox>(&c)) return raw->Type == Udta::Type;
            if (auto const* trak = std::get_if<Trak>(&c)) {
                Hdlr const* h = const_cast<Trak*>(trak)->mdia()->hdlr();
                return h && h->HandlerType == fourcc("text");
            }
            return false;
        });
        Trak* first = t.moov.traks().front();
        std::erase_if(first->Children, [](auto const& c) {
            auto const* raw = std::get_if<RawBox>(&c);
            return raw && raw->Type == fourcc("tref");
        });
        ASSERT_NE(t.moov.mvhd(), nullptr);
        EXPECT_GE(t.moov.mvhd()->NextTrackId, p.moov.mvhd()->NextTrackId);
        t.moov.mvhd()->NextTrackId = p.moov.mvhd()->NextTrackId;
        Bytes stripped;
        ASSERT_TRUE(encode(t.moov, stripped));
        // The untagged file keeps the input's own 'udta' (the encoder's
        // name), which the tags replace: it goes too, once the untagged
        // 'moov' is known to encode back to its very bytes.
        Bytes untagged;
        ASSERT_TRUE(encode(p.moov, untagged));
        ASSERT_TRUE(untagged == p.moovBytes) << "the 'moov' encodes back as it was";
        std::erase_if(p.moov.Children, [](auto const& c) {
            auto const* raw = std::get_if<RawBox>(&c);
            return raw && raw->Type == Udta::Type;
        });
        untagged.clear();
        ASSERT_TRUE(encode(p.moov, untagged));
        EXPECT_TRUE(stripped == untagged) << "the 'moov' differs beyond the tags";

        // Every box after the 'moov' is the same, base_data_offset values
        // apart, which point as far further into the file as the tags make it
        // longer.
        std::uint64_t const shift = t.fragmentsAt - p.fragmentsAt;
        ASSERT_EQ(t.after.size(), p.after.size());
        for (std::size_t i = 0; i < p.after.size(); ++i) {
            auto const& [ph, pb] = p.after[i];
            auto [th, tb] = t.after[i];
            ASSERT_EQ(th.Type, ph.Type) << i;
            if (th.Type == Moof::Type) {
                auto moof = decodeMoof(th, tb);
                ASSERT_TRUE(moof);
                for (Traf* traf : moof->trafs())
                    if (Tfhd* f = traf->tfhd(); f->Flags & Tfhd::kBaseDataOffsetPresent) f->BaseDataOffset -= shift;
                Bytes again;
                ASSERT_TRUE(encode(*moof, again));
                tb.assign(again.begin() + 8, again.end());
            }
            EXPECT_TRUE(tb == pb) << fourccText(th.Type) << " #" << i;
        }
    }
}

TEST_F(Tags, AudioAloneAsM4aCarriesThemAndFlacStaysAsItIs) {
    auto const m4a = dir_ / "a.m4a";
    ASSERT_TRUE(writeAudioOnly(test::fixture("aac_sidx.m4s"), m4a, sample()));
    Json const p = probe(m4a);
    EXPECT_EQ(p["format"]["tags"]["title"], "【手工】用报废机械硬盘做一个桌面时钟");
    EXPECT_EQ(chapterTitles(p).size(), 2u);
    EXPECT_EQ(test::run(fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -f null - 2>&1", m4a.string())), "");

    auto const flac = dir_ / "a.flac";
    auto const plain = dir_ / "plain.flac";
    ASSERT_TRUE(writeAudioOnly(test::fixture("flac_frag.m4s"), flac, sample()));
    ASSERT_TRUE(writeAudioOnly(test::fixture("flac_frag.m4s"), plain));
    EXPECT_TRUE(test::readFile(flac) == test::readFile(plain));
}

TEST_F(Tags, HostileValuesStayWithinWhatTheBoxesHold) {
    Metadata m;
    m.Title = std::string("a\x01\x1b[31mb\xff", 9);
    m.Cover = "GIF89a not a picture the tags take";
    for (int i = 300; i > 0; --i) m.Chapters.push_back({static_cast<std::uint64_t>(i) * 5, std::string(300, 'x')});
    m.Chapters.push_back({5, "duplicate start"});
    m.Chapters.push_back({0, std::string(100, '\xE4') /* not UTF-8 */});
    m.Chapters.push_back({3, "三个字节的字" + std::string(250, 'y')});
    auto const out = dir_ / "hostile.mp4";
    auto r = MergeFragmented(test::fixture("h264_sidx.m4s"), test::fixture("aac_sidx.m4s"), out, m);
    ASSERT_TRUE(r) << r.error().text();

    Layout const l = layoutOf(out, true);
    RawBox const* udtaRaw = nullptr;
    for (auto const& c : l.moov.Children)
        if (auto const* raw = std::get_if<RawBox>(&c); raw && raw->Type == Udta::Type) udtaRaw = raw;
    ASSERT_NE(udtaRaw, nullptr);
    auto udta = decodeUdta(BoxHeader{Udta::Type, udtaRaw->Payload.size() + 8, 8}, udtaRaw->Payload);
    ASSERT_TRUE(udta) << udta.error().text();
    Ilst* ilst = udta->meta()->ilst();
    ASSERT_NE(ilst, nullptr);
    std::vector<std::string> items;
    for (auto const& c : ilst->Children) {
        auto const& it = std::get<IlstItem>(c);
        items.push_back(fourccText(it.Type) + "=" + text(it.data()->Value));
    }
    EXPECT_EQ(items, std::vector<std::string>{"\xA9nam=a[31mb\xEF\xBF\xBD"}) << "no cover of another kind";
    Chpl const* chpl = udta->chpl();
    ASSERT_NE(chpl, nullptr);
    EXPECT_EQ(chpl->Entries.size(), 255u);
    EXPECT_EQ(chpl->Entries[0].Start, 0u);
    for (std::size_t i = 1; i < chpl->Entries.size(); ++i) EXPECT_GT(chpl->Entries[i].Start, chpl->Entries[i - 1].Start);
    EXPECT_EQ(text(chpl->Entries[1].Title), "三个字节的字" + std::string(255 - 18, 'y'));
    EXPECT_EQ(text(chpl->Entries[2].Title), std::string(255, 'x'));
    std::string const first = text(chpl->Entries[0].Title);
    EXPECT_LE(first.size(), 255u);
    EXPECT_EQ(first.size() % 3, 0u) << "cut at a character's start: " << first.size();
    EXPECT_EQ(test::run(fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -f null - 2>&1", out.string())), "");

    // The typed boxes write what they read.
    Bytes again;
    ASSERT_TRUE(encode(*udta, again));
    EXPECT_TRUE(Bytes(again.begin() + 8, again.end()) == udtaRaw->Payload);
}

}  // namespace
}  // namespace vd::mux
