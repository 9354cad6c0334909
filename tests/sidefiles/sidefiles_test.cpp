// The side files' text: subtitle timing and order, the comment file's XML,
// the comments' lanes, colours and escapes, and the .nfo. ffmpeg (with
// libass) reads the ASS scripts the way a player would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "mux/test_util.h"
#include "sidefiles/sidefiles.h"

namespace vd::sidefiles {
namespace {

using mux::test::haveTool;
using mux::test::run;
using mux::test::TempDir;

double const nan = std::nan("");

TEST(Srt, TimingOrderAndTextAsPlayersReadThem) {
    struct Case {
        char const* what;
        std::vector<Cue> in;
        double length;
        std::string srt;
    };
    Case const cases[] = {
        {"sorted by start, numbered from 1",
         {{5, 6, "二"}, {1, 2.5, "一"}},
         0,
         "1\n00:00:01,000 --> 00:00:02,500\n一\n\n2\n00:00:05,000 --> 00:00:06,000\n二\n\n"},
        {"rounded to the millisecond",
         {{1.2344, 3725.5006, "a"}},
         0,
         "1\n00:00:01,234 --> 01:02:05,501\na\n\n"},
        {"hours past 99", {{360000, 360001, "a"}}, 0, "1\n100:00:00,000 --> 100:00:01,000\na\n\n"},
        {"an end not after the start gets the minimal length",
         {{2, 2, "same"}, {4, 3, "before"}, {6, 6.0004, "rounds to the start"}},
         0,
         "1\n00:00:02,000 --> 00:00:02,500\nsame\n\n2\n00:00:04,000 --> 00:00:04,500\nbefore\n\n"
         "3\n00:00:06,000 --> 00:00:06,500\nrounds to the start\n\n"},
        {"negative, not-a-number and past-the-end times dropped, an end past it cut",
         {{-1, 2, "neg"}, {nan, 2, "nan"}, {1, nan, "nan end"}, {11, 12, "after"}, {9, 14, "cut"}},
         10,
         "1\n00:00:09,000 --> 00:00:10,000\ncut\n\n"},
        {"empty texts dropped, line breaks kept, empty lines and controls gone",
         {{1, 2, "   "}, {2, 3, "上\r\n\r\n\n下\x01"}, {3, 4, "\t tab \t"}, {4, 5, ""}},
         0,
         "1\n00:00:02,000 --> 00:00:03,000\n上\n下\n\n2\n00:00:03,000 --> 00:00:04,000\ntab\n\n"},
        {"equal starts keep their order",
         {{1, 2, "first"}, {1, 3, "second"}},
         0,
         "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:01,000 --> 00:00:03,000\nsecond\n\n"},
        {"invalid UTF-8 is replaced, not passed on", {{1, 2, "a\xff"}}, 0, "1\n00:00:01,000 --> 00:00:02,000\na\xEF\xBF\xBD\n\n"},
        {"nothing left", {{-5, -4, "x"}}, 0, ""},
        {"no length known: absurd times dropped, absurd ends cut",
         {{1e300, 1e301, "far"}, {1, 1e300, "long"}},
         0,
         "1\n00:00:01,000 --> 277777:46:40,000\nlong\n\n"},
    };
    for (auto const& c : cases) EXPECT_EQ(toSrt(c.in, c.length), c.srt) << c.what;
}

TEST(Srt, TheServicesFileIsReadAndHostileOnesRefused) {
    auto good = parseSubtitleFile(
        "\xEF\xBB\xBF{\"font_size\":0.4,\"body\":[{\"from\":1,\"to\":2.5,\"location\":2,\"content\":\"一行\\n两行\"},"
        "{\"to\":3,\"content\":\"no start\"}]}");
    ASSERT_TRUE(good) << good.error().text();
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[0].Content, "一行\n两行");
    EXPECT_EQ((*good)[0].To, 2.5);
    EXPECT_TRUE(std::isnan((*good)[1].From)) << "a missing time reads as none, and toSrt drops the cue";
    EXPECT_EQ(toSrt(*good, 0), "1\n00:00:01,000 --> 00:00:02,500\n一行\n两行\n\n");

    struct Case {
        std::string text;
        std::string error;
    };
    Case const refused[] = {
        {"", "字幕文件不是有效的 JSON"},
        {"{\"body\":[{\"from\":1", "字幕文件不是有效的 JSON"},
        {"<html>", "字幕文件不是有效的 JSON"},
        {"{\"code\":0}", "字幕文件里没有 body 列表"},
        {"{\"body\":{}}", "字幕文件不是有效的 JSON"},
        {"{\"body\":[{\"from\":\"1\",\"to\":2,\"content\":\"x\"}]}", "字幕文件不是有效的 JSON"},
        {std::string(80000, '[') + std::string(80000, ']'), "字幕文件不是有效的 JSON"},
        {"{\"body\":[]," + std::string(maxSubtitleBytes, ' ') + "}", "超过 8 MiB 的上限"},
    };
    for (auto const& [text, error] : refused) {
        auto r = parseSubtitleFile(text);
        ASSERT_FALSE(r) << text.substr(0, 60);
        EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
    }
}

TEST(CommentXml, TheServicesFileAndWhatXmlAllowsAroundIt) {
    struct Case {
        char const* what;
        std::string xml;
        std::vector<std::string> texts;
        std::size_t unreadable = 0;
    };
    Case const cases[] = {
        {"as served, one line",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatserver>chat.bilibili.com</chatserver><chatid>1</chatid>"
         "<d p=\"3.21500,1,25,16777215,1739351022,0,5f3a9c1e,1798210344128512768,10\">来了来了</d>"
         "<d p=\"240.00000,4,25,16777215,1739364450,0,19a6c3f5,1798322993590217728\">T8 &amp; T6 就够了</d></i>",
         {"来了来了", "T8 & T6 就够了"}},
        {"indented, with a byte order mark, comments and a processing instruction",
         "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- kept -->\n<i>\n  <!-- a note -->\n  <d p='1,1,25,0'>a</d>\n</i>\n"
         "<?after?>\n",
         {"a"}},
        {"every entity and character reference",
         "<i><d p=\"1,1,25,0\">&lt;&gt;&amp;&quot;&apos;&#20320;&#x597D;</d></i>",
         {"<>&\"'你好"}},
        {"CDATA and nested markup",
         "<i><d p=\"1,1,25,0\">a<![CDATA[<b>&amp;]]><x>y</x>z</d></i>",
         {"a<b>&amp;z"}},
        {"comments elsewhere are not comments",
         "<i><list><d p=\"1,1,25,0\">deep</d></list><d p=\"2,1,25,0\">top</d></i>",
         {"top"}},
        {"attributes that make no sense leave the comment out",
         "<i><d p=\"1,1,25\">three fields</d><d>no p</d><d p=\"x,1,25,0\">bad time</d><d p=\"1,1,25,0\"/>"
         "<d p=\"1,1,25,0,9\">ok</d></i>",
         {"ok"},
         4},
        {"an empty root", "<i/>", {}},
    };
    for (auto const& c : cases) {
        auto r = parseCommentXml(c.xml);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        std::vector<std::string> texts;
        for (auto const& m : r->Comments) texts.push_back(m.Text);
        EXPECT_EQ(texts, c.texts) << c.what;
        EXPECT_EQ(r->Unreadable, c.unreadable) << c.what;
    }

    auto first = parseCommentXml("<i><d p=\"41.902,5,36,16776960,1,0,a,1,9\">x</d></i>");
    ASSERT_TRUE(first);
    Comment const& c = first->Comments.at(0);
    EXPECT_DOUBLE_EQ(c.Time, 41.902);
    EXPECT_EQ(c.Mode, 5);
    EXPECT_EQ(c.Size, 36);
    EXPECT_EQ(c.Color, 0xFFFF00u);
}

TEST(CommentXml, MalformedFilesAreRefusedWithTheirReason) {
    struct Case {
        std::string xml;
        std::string reason;
    };
    std::string deep = "<i>";
    for (int i = 0; i < 40; ++i) deep += "<a>";
    Case const cases[] = {
        {"", "没有根元素"},
        {"not xml", "没有根元素"},
        {"<root><d p=\"1,1,25,0\">x</d></root>", "根元素是 <root>，不是 <i>"},
        {"<i><d p=\"1,1,25,0\">x</d>", "<i> 没有结束"},
        {"<i><d p=\"1,1,25,0\">x</i></d>", "<d> 以 </i> 结束"},
        {"<!DOCTYPE i [<!ENTITY a \"b\">]><i>&a;</i>", "不接受 DOCTYPE"},
        {"<i><d p=\"1,1,25,0\">&bogus;</d></i>", "无法识别的实体 &bogus;"},
        {"<i><d p=\"1,1,25,0\">&#0;</d></i>", "无效的字符引用"},
        {"<i><d p=\"1,1,25,0\">&#xD800;</d></i>", "无效的字符引用"},
        {"<i><d p=\"1,1,25,0\">a & b</d></i>", "实体没有结束"},
        {"<i><d p=1>x</d></i>", "属性值缺少引号"},
        {"<i><d p=\"1<\">x</d></i>", "属性值没有结束"},
        {"<i></i><i></i>", "根元素之后还有内容"},
        {"<i><!-- open", "注释没有结束"},
        {deep, "元素嵌套太深"},
        {"<i>" + std::string(maxCommentFileBytes, ' ') + "</i>", "超过 64 MiB 的上限"},
    };
    for (auto const& [xml, reason] : cases) {
        auto r = parseCommentXml(xml);
        ASSERT_FALSE(r) << xml.substr(0, 60);
        EXPECT_NE(r.error().text().find(reason), std::string::npos) << xml.substr(0, 60) << " → " << r.error().text();
    }
}

// One line of the script's events, taken apart.
struct Event {
    double start = 0, end = 0;
    std::string tags;
    std::string text;
};

double assSeconds(std::string const& t) {
    int h = 0, m = 0, s = 0, cs = 0;
    std::sscanf(t.c_str(), "%d:%d:%d.%d", &h, &m, &s, &cs);
    return h * 3600 + m * 60 + s + cs / 100.0;
}

std::vector<Event> eventsOf(std::string const& script) {
    std::vector<Event> out;
    std::regex const line(R"(Dialogue: \d+,([0-9:.]+),([0-9:.]+),Danmaku,,0,0,0,,\{([^}]*)\}(.*))");
    std::size_t at = 0;
    while (at < script.size()) {
        std::size_t end = script.find('\n', at);
        std::string l = script.substr(at, end - at);
        at = end == std::string::npos ? script.size() : end + 1;
        std::smatch m;
        if (std::regex_match(l, m, line)) out.push_back({assSeconds(m[1]), assSeconds(m[2]), m[3], m[4]});
    }
    return out;
}

Comment comment(double time, int mode, std::string text, int size = 25, std::uint32_t color = 0xFFFFFF) {
    return {time, mode, size, color, std::move(text)};
}

TEST(Ass, ColoursSizesAndEscapes) {
    struct Case {
        Comment in;
        std::string tags;  // after the position
        std::string text;
    };
    Case const cases[] = {
        {comment(1, 1, "white"), "", "white"},
        {comment(1, 1, "red", 25, 0xFF0000), "\\c&H0000FF&", "red"},
        {comment(1, 1, "teal", 25, 0x00A0B0), "\\c&HB0A000&", "teal"},
        {comment(1, 1, "black gets a light outline", 25, 0), "\\c&H000000&\\3c&HFFFFFF&", "black gets a light outline"},
        {comment(1, 1, "small", 18), "\\fs35", "small"},
        {comment(1, 1, "large", 36), "\\fs69", "large"},
        {comment(1, 1, "{\\pos(0,0)\\alpha&HFF&}hidden"), "", "｛＼pos(0,0)＼alpha&HFF&｝hidden"},
        {comment(1, 1, "two\nlines\x07 and\ttab \xE2\x80\xAE"), "", "two lines and tab"},
    };
    for (auto const& c : cases) {
        AssScript s = toAss({c.in}, {});
        auto events = eventsOf(s.Text);
        ASSERT_EQ(events.size(), 1u) << c.in.Text;
        EXPECT_TRUE(events[0].tags.starts_with("\\move(1920,")) << events[0].tags;
        EXPECT_TRUE(events[0].tags.ends_with(c.tags)) << events[0].tags << " / " << c.tags;
        EXPECT_EQ(events[0].text, c.text);
        EXPECT_EQ(events[0].text.find('{'), std::string::npos);
    }
    // The style's colours carry the opacity: 0.8 leaves 20 % of 255.
    AssScript s = toAss({comment(1, 1, "x")}, {.Opacity = 0.8});
    EXPECT_NE(s.Text.find("Style: Danmaku,Microsoft YaHei,48,&H33FFFFFF,&H33FFFFFF,&H33000000,&H33000000,"),
              std::string::npos)
        << s.Text;
}


// Where each shown comment went: the event's position tags, as "y" of its
// top edge, or "an8"/"an2" for the fixed ones.
std::vector<std::string> placesOf(AssScript const& s) {
    std::vector<std::string> out;
    for (auto const& e : eventsOf(s.Text)) out.push_back(fmt::format("{:.2f} {}", e.start, e.tags));
    return out;
}

TEST(Ass, LanesKeepCommentsApart) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "长";
    struct Case {
        char const* what;
        std::vector<Comment> in;
        Overflow full;
        std::vector<std::string> places;
        std::size_t dropped = 0, skipped = 0;
    };
    std::vector<Comment> crowd;
    for (int i = 0; i < 21; ++i) crowd.push_back(comment(0, 1, "x"));
    std::vector<std::string> crowdDropped, crowdWaiting;
    for (int i = 0; i < 20; ++i) crowdDropped.push_back(fmt::format("0.00 \\move(1920,{0},-32,{0})", 3 + 54 * i));
    crowdWaiting = crowdDropped;
    // The first lane's comment has come in 0.23 s later, with room behind it.
    crowdWaiting.push_back("0.23 \\move(1920,3,-32,3)");
    Case const cases[] = {
        {"two at once take two lanes",
         {comment(0, 1, "x"), comment(0, 1, "y")},
         Overflow::Drop,
         {"0.00 \\move(1920,3,-32,3)", "0.00 \\move(1920,57,-32,57)"}},
        {"one that cannot catch up shares the lane",
         {comment(0, 1, "x"), comment(1, 1, "y")},
         Overflow::Drop,
         {"0.00 \\move(1920,3,-32,3)", "1.00 \\move(1920,3,-32,3)"}},
        {"a long, faster one that would catch up goes below",
         {comment(0, 1, "x"), comment(1, 1, forty)},
         Overflow::Drop,
         {"0.00 \\move(1920,3,-32,3)", "1.00 \\move(1920,57,-1922,57)"}},
        {"one moving the other way never shares a lane while both show",
         {comment(0, 1, "x"), comment(3, 6, "y")},
         Overflow::Drop,
         {"0.00 \\move(1920,3,-32,3)", "3.00 \\move(-32,57,1920,57)"}},
        {"top ones stack down, bottom ones up",
         {comment(0, 5, "t1"), comment(0, 5, "t2"), comment(0, 4, "b1"), comment(0, 4, "b2")},
         Overflow::Drop,
         {"0.00 \\an8\\pos(960,3)", "0.00 \\an8\\pos(960,57)", "0.00 \\an2\\pos(960,1077)",
          "0.00 \\an2\\pos(960,1023)"}},
        {"a scrolling one does not cross a top one while it shows",
         {comment(0, 5, "top"), comment(0, 1, "x"), comment(10, 1, "y")},
         Overflow::Drop,
         {"0.00 \\an8\\pos(960,3)", "0.00 \\move(1920,57,-32,57)", "10.00 \\move(1920,3,-32,3)"}},
        {"a top one waits for the middle to be clear of a scrolling one",
         {comment(0, 1, "x"), comment(2, 5, "early"), comment(5, 5, "late")},
         Overflow::Drop,
         {"0.00 \\move(1920,3,-32,3)", "2.00 \\an8\\pos(960,57)", "5.00 \\an8\\pos(960,3)"}},
        {"a large one takes two lanes",
         {comment(0, 1, "big", 36), comment(0, 1, "x")},
         Overflow::Drop,
         {"0.00 \\move(1920,20,-131,20)\\fs69", "0.00 \\move(1920,111,-32,111)"}},
        {"a full screen drops the one too many", crowd, Overflow::Drop, crowdDropped, 1},
        {"or makes it wait for room", crowd, Overflow::Wait, crowdWaiting, 0},
        {"positioned, code and BAS comments and times outside the video are skipped",
         {comment(1, 7, "a"), comment(1, 8, "b"), comment(1, 9, "c"), comment(-1, 1, "d"), comment(nan, 1, "e"),
          comment(61, 1, "f"), comment(1, 1, " \x01 ")},
         Overflow::Drop,
         {},
         0,
         7},
    };
    for (auto const& c : cases) {
        AssScript s = toAss(c.in, {.WhenFull = c.full, .VideoSeconds = 60});
        EXPECT_EQ(placesOf(s), c.places) << c.what;
        EXPECT_EQ(s.Dropped, c.dropped) << c.what;
        EXPECT_EQ(s.Skipped, c.skipped) << c.what;
        EXPECT_EQ(s.Shown, c.places.size()) << c.what;
    }
}

// The screen rectangle of a shown comment at time `t`, worked out from the
// script alone: the test's comments are all wide characters, whose width
// the layout takes as one em each.
struct Box {
    double x0, x1, y0, y1;
};

struct Shown {
    Event e;
    double px = 48;
    double width = 0;
    char kind = 'L';  // L, R, T (top), B (bottom)
    double x1 = 0, x2 = 0, y = 0;

    Box at(double t) const {
        double const f = (t - e.start) / (e.end - e.start);
        switch (kind) {
            case 'L':
            case 'R': {
                double x = x1 + (x2 - x1) * f;
                return {x, x + width, y, y + px};
            }
            case 'T':
                return {960 - width / 2, 960 + width / 2, y, y + px};
            default:
                return {960 - width / 2, 960 + width / 2, y - px, y};
        }
    }
};

Shown shownOf(Event const& e) {
    Shown s{e};
    std::smatch m;
    if (std::regex_search(e.tags, m, std::regex(R"(\\fs(\d+))"))) s.px = std::stod(m[1]);
    std::size_t chars = 0;
    for (unsigned char ch : e.text) chars += (ch & 0xC0) != 0x80;
    s.width = std::ceil(static_cast<double>(chars) * s.px + 2);
    if (std::regex_search(e.tags, m, std::regex(R"(\\move\((-?\d+),(\d+),(-?\d+),\d+\))"))) {
        s.x1 = std::stod(m[1]);
        s.y = std::stod(m[2]);
        s.x2 = std::stod(m[3]);
        s.kind = s.x1 > s.x2 ? 'L' : 'R';
        EXPECT_EQ(s.kind == 'L' ? -s.x2 : -s.x1, s.width) << "the comment leaves the picture whole";
    } else if (std::regex_search(e.tags, m, std::regex(R"(\\an([82])\\pos\(960,(\d+)\))"))) {
        s.kind = m[1] == "8" ? 'T' : 'B';
        s.y = std::stod(m[2]);
    }
    return s;
}

TEST(Ass, NoTwoCommentsEverCoverEachOther) {
    std::mt19937 rng(20250212);
    std::vector<Comment> in;
    char const* const words[] = {"好", "前方高能", "这个磁头臂拆得好利落", "哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈"};
    int const modes[] = {1, 1, 1, 1, 2, 3, 4, 5, 6};
    int const sizes[] = {18, 25, 25, 25, 36};
    for (int i = 0; i < 900; ++i) {
        in.push_back(comment(std::uniform_real_distribution<double>(0, 40)(rng), modes[rng() % 9], words[rng() % 4],
                             sizes[rng() % 5]));
    }
    for (Overflow full : {Overflow::Drop, Overflow::Wait}) {
        AssScript s = toAss(in, {.WhenFull = full});
        std::vector<Shown> shown;
        for (auto const& e : eventsOf(s.Text)) shown.push_back(shownOf(e));
        ASSERT_EQ(shown.size(), s.Shown);
        EXPECT_GT(s.Dropped, 0u) << "the test is dense enough to fill the screen";
        EXPECT_EQ(s.Shown + s.Dropped, in.size());
        std::size_t checked = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            for (std::size_t j = i + 1; j < shown.size(); ++j) {
                Shown const& a = shown[i];
                Shown const& b = shown[j];
                double const from = std::max(a.e.start, b.e.start), to = std::min(a.e.end, b.e.end);
                if (from >= to) continue;
                Box const a0 = a.at(from), b0 = b.at(from);
                if (a0.y1 <= b0.y0 || b0.y1 <= a0.y0) continue;
                ++checked;
                for (double t = from; t < to; t += 0.02) {
                    Box const p = a.at(t), q = b.at(t);
                    bool const covers = p.x0 < q.x1 && q.x0 < p.x1 && p.x1 > 0 && q.x1 > 0 && p.x0 < 1920 && q.x0 < 1920;
                    ASSERT_FALSE(covers) << "at " << t << "s: " << a.e.tags << " " << a.e.text << " / " << b.e.tags << " "
                                         << b.e.text;
                }
            }
        }
        EXPECT_GT(checked, 100u) << "comments shared lanes often enough to be held against each other";
    }
}

// Played by ffmpeg, which only the Linux build's tests have.
#ifndef _WIN32
TEST(Ass, APlayerReadsTheScript) {
    ASSERT_TRUE(haveTool("ffmpeg") && haveTool("ffprobe")) << "ffmpeg/ffprobe not on PATH";
    auto parsed = parseCommentXml(
        "<i><d p=\"0.5,1,25,16777215,0,0,a,1\">来了来了</d><d p=\"0.6,5,36,16776960,0,0,a,2\">前方高能</d>"
        "<d p=\"0.7,4,18,0,0,0,a,3\">T8 &amp; T6 {\\fs200}就够了</d><d p=\"0.8,6,25,9022215,0,0,a,4\">&lt;拆机&gt;</d>"
        "<d p=\"0.9,7,25,0,0,0,a,5\">[0,0,\"1-1\",4,\"positioned\"]</d></i>");
    ASSERT_TRUE(parsed) << parsed.error().text();
    AssScript s = toAss(parsed->Comments, {.Width = 640, .Height = 360, .VideoSeconds = 3});
    EXPECT_EQ(s.Shown, 4u);
    EXPECT_EQ(s.Skipped, 1u);
    TempDir dir;
    auto const file = dir / "c.ass";
    std::ofstream(file, std::ios::binary) << s.Text;

    // The subtitle decoder: every event read and written again (the null
    // muxer takes a subtitle stream only when told its encoder), nothing
    // complained of.
    int status = -1;
    std::string const f = file.string();
    EXPECT_EQ(run(fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -map 0 -c:s ass -f null - 2>&1", f), &status),
              "");
    EXPECT_EQ(status, 0);
    std::string const packets = run(fmt::format("ffprobe -v error -show_entries packet=pts -of csv=p=0 '{}'", f));
    EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 4);
    // libass drawing it over a picture of the same size.
    EXPECT_EQ(run(fmt::format("ffmpeg -hide_banner -nostdin -v error -f lavfi -i color=c=black:s=640x360:d=3:r=10 "
                              "-vf subtitles='{}' -f null - 2>&1",
                              f),
                  &status),
              "");
    EXPECT_EQ(status, 0);
}
#endif

TEST(Nfo, MediaLibrariesGetEscapedText) {
    NfoInfo info;
    info.Title = "<手工> & \"钟\"\x01";
    info.Plot = "三集讲完\n拆解";
    info.Studio = "木工小张的桌子";
    info.Premiered = "2025-02-12";
    info.Thumb = "clock.cover.jpg";
    info.RuntimeMinutes = 22;
    info.UniqueId = "BV1QdNneVETC";
    info.Url = "https://www.bilibili.com/video/BV1QdNneVETC/";
    EXPECT_EQ(toNfo(info),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<movie>\n"
              "  <title>&lt;手工&gt; &amp; &quot;钟&quot;</title>\n"
              "  <plot>三集讲完\n拆解</plot>\n"
              "  <studio>木工小张的桌子</studio>\n"
              "  <premiered>2025-02-12</premiered>\n"
              "  <aired>2025-02-12</aired>\n"
              "  <year>2025</year>\n"
              "  <runtime>22</runtime>\n"
              "  <thumb aspect=\"poster\">clock.cover.jpg</thumb>\n"
              "  <uniqueid type=\"bilibili\" default=\"true\">BV1QdNneVETC</uniqueid>\n"
              "  <website>https://www.bilibili.com/video/BV1QdNneVETC/</website>\n"
              "</movie>\n");
    info = {};
    info.Episode = true;
    info.Title = "第1集";
    EXPECT_EQ(toNfo(info),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<episodedetails>\n"
              "  <title>第1集</title>\n</episodedetails>\n");
}

}  // namespace
}  // namespace vd::sidefiles
