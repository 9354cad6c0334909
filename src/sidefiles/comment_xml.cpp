// The comment file's XML, read by hand: the file is one flat list under a
// root, and a general XML library would bring entity expansion, external
// references and unbounded nesting that nothing here needs. One pass over
// the bytes; the only memory kept beyond the comments is the stack of open
// element names, at most maxDepth deep.
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/strings.h"
#include "sidefiles/sidefiles.h"

namespace vd::sidefiles {
namespace {

// Compared with the count of open elements before each new one is pushed, so the root plus 31
// nested levels are accepted and a 33rd level is refused.
constexpr std::size_t maxDepth = 32;
// The service's comments are a few dozen characters; a longer text is cut
// here so that one comment cannot hold megabytes.
constexpr std::size_t maxCommentBytes = 2048;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Any byte from 0x80 up may start or continue a name, so UTF-8 names pass without being decoded;
// digits, "-" and "." may only follow the first character.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The comment's attribute "p": time, mode, size, colour, then fields this
// program does not use (send time, pool, sender, id, weight).
std::optional<Comment> commentOf(std::string_view p) {
    // Exactly four fields are taken, and the fourth may be the last one: "12.5,1,25,16777215"
    // gives four, while "12.5,1,25" fails at the third because no comma follows it.
    std::string_view fields[4];
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t comma = p.find(',');
        if (comma == std::string_view::npos && i < 3) return std::nullopt;
        fields[i] = p.substr(0, comma);
        p = comma == std::string_view::npos ? std::string_view{} : p.substr(comma + 1);
    }
    // The whole field must parse: "25x", an empty field or a leading space all fail.
    auto whole = [](std::string_view f, auto& out) {
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
        return ec == std::errc() && end == f.data() + f.size();
    };
    Comment c;
    std::int64_t mode = 0, size = 0, color = 0;
    if (!whole(fields[0], c.Time) || !whole(fields[1], mode) || !whole(fields[2], size) || !whole(fields[3], color))
        return std::nullopt;
    // Out-of-range mode or size makes the comment unreadable rather than clamped; the colour keeps
    // only its low 24 bits, so a high byte in the number is dropped.
    if (mode < 0 || mode > 99 || size < 0 || size > 1000) return std::nullopt;
    c.Mode = static_cast<int>(mode);
    c.Size = static_cast<int>(size);
    c.Color = static_cast<std::uint32_t>(color) & 0xFFFFFF;
    return c;
}

// Holds views into the input, including the open tag names, so the text must outlive the reader;
// read() moves file_ out and is meant to be called once.
class Reader {
public:
    explicit Reader(std::string_view xml) : s_(xml) {}

    Result<CommentFile> read() {
        // A UTF-8 byte-order mark is skipped; after the root only white space, comments and
        // processing instructions may remain.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        VD_TRY(misc());
        if (at_ >= s_.size() || s_[at_] != '<') return bad("没有根元素");
        VD_TRY(element());
        VD_TRY(misc());
        if (at_ != s_.size()) return bad("根元素之后还有内容");
        return std::move(file_);
    }

private:
    // at_ is the byte offset where the fault was found, given in the message so a broken file can
    // be located.
    tl::unexpected<Error> bad(std::string what) const {
        return fail(fmt::format("弹幕 XML 有误（第 {} 字节）: {}", at_, what));
    }

    bool starts(std::string_view t) const { return s_.substr(at_, t.size()) == t; }

    void skipSpace() {
        while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
    }

    // Skips to just after `end`; false when the text ends first.
    bool skipPast(std::string_view end) {
        // When `end` is not found, at_ stays where it was.
        std::size_t found = s_.find(end, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + end.size();
        return true;
    }

    // White space, comments and processing instructions around the root.
    Result<void> misc() {
        for (;;) {
            skipSpace();
            if (starts("<?")) {
                if (!skipPast("?>")) return bad("处理指令没有结束");
            } else if (starts("<!--")) {
                if (!skipPast("-->")) return bad("注释没有结束");
            } else if (starts("<!")) {
                // Refusing any declaration means no entity can be declared, so entity() only ever
                // has the five built-in ones and character references to decode.
                return bad("不接受 DOCTYPE");
            } else {
                return {};
            }
        }
    }

    Result<std::string_view> name() {
        std::size_t const from = at_;
        if (at_ >= s_.size() || !isNameStart(s_[at_])) return bad("缺少名称");
        while (at_ < s_.size() && isNameChar(s_[at_])) ++at_;
        return s_.substr(from, at_ - from);
    }

    // Decodes text up to the first of `stops` (not consumed) into `out`, at
    // most `cap` bytes of it kept.
    Result<void> text(std::string_view stops, std::string* out, std::size_t cap) {
        // The stop characters are left unconsumed for the caller. A null `out` still decodes
        // entities, so a bad one is refused in ignored text too. A decoded entity is appended
        // whole while below `cap`, so the result can pass `cap` by a few bytes: at 2047 bytes,
        // "&#x4E2D;" adds three and reaches 2050.
        while (at_ < s_.size() && stops.find(s_[at_]) == std::string_view::npos) {
            char c = s_[at_];
            if (c == '&') {
                std::string decoded;
                VD_TRY(entity(decoded));
                if (out && out->size() < cap) *out += decoded;
                continue;
            }
            std::size_t run = at_;
            while (run < s_.size() && s_[run] != '&' && stops.find(s_[run]) == std::string_view::npos) ++run;
            if (out && out->size() < cap) out->append(s_.substr(at_, std::min(run - at_, cap - out->size())));
            at_ = run;
        }
        return {};
    }

    Result<void> entity(std::string& out) {
        std::size_t semi = s_.find(';', at_);
        // The ";" must come within 12 bytes of the "&"; a longer or unterminated reference is an
        // error rather than literal text.
        if (semi == std::string_view::npos || semi - at_ > 12) return bad("实体没有结束");
        std::string_view ref = s_.substr(at_ + 1, semi - at_ - 1);
        if (ref == "lt") {
            out = "<";
        } else if (ref == "gt") {
            out = ">";
        } else if (ref == "amp") {
            out = "&";
        } else if (ref == "quot") {
            out = "\"";
        } else if (ref == "apos") {
            out = "'";
        } else if (ref.size() > 1 && ref[0] == '#') {
            // Only a lowercase "x" selects hex, so "&#X41;" is read as decimal and refused; zero,
            // surrogates and values past U+10FFFF are refused.
            bool const hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return bad(fmt::format("无效的字符引用 &{};", ref));
            appendUtf8(out, cp);
        } else {
            return bad(fmt::format("无法识别的实体 &{};", ref));
        }
        at_ = semi + 1;
        return {};
    }

    // One element, its content and its end tag; `at_` is at its "<".
    Result<void> element() {
        ++at_;
        VD_TRY_ASSIGN(tag, name());
        // Only the root is checked by name; any other elements are accepted and walked through,
        // only a <d> right under the root being read as a comment.
        if (open_.empty() && tag != "i") return bad(fmt::format("根元素是 <{}>，不是 <i>", tag));
        if (open_.size() >= maxDepth) return bad("元素嵌套太深");
        // A comment is a <d> directly under the root.
        bool const comment = open_.size() == 1 && tag == "d";
        std::optional<std::string> p;
        for (;;) {
            // Recorded before skipping, so an attribute must follow white space: `<d p="1"q="2">`
            // is refused.
            bool const spaced = at_ < s_.size() && isSpace(s_[at_]);
            skipSpace();
            if (at_ >= s_.size()) return bad("标签没有结束");
            if (starts("/>")) {
                at_ += 2;
                // A self-closing <d> has no text and is counted as unreadable without its "p"
                // being read.
                if (comment) ++file_.Unreadable;
                return {};
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            if (!spaced) return bad("属性之间缺少空白");
            VD_TRY_ASSIGN(attr, name());
            skipSpace();
            if (at_ >= s_.size() || s_[at_] != '=') return bad("属性缺少 =");
            ++at_;
            skipSpace();
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return bad("属性值缺少引号");
            char const quote = s_[at_++];
            std::string value;
            bool const wanted = comment && attr == "p";
            // A "<" inside a value stops the text and is then refused as an unfinished value; only
            // a comment's "p" is kept, at most 256 bytes of it.
            VD_TRY(text(quote == '"' ? "\"<" : "'<", wanted ? &value : nullptr, 256));
            if (at_ >= s_.size() || s_[at_] != quote) return bad("属性值没有结束");
            ++at_;
            if (wanted) p = std::move(value);
        }
        // Pushed only after the attributes, so the depth checks count this element from its
        // content on.
        open_.push_back(tag);
        std::string body;
        for (;;) {
            // Only a comment collects text; a nested element is not a comment, so the body joins
            // the text around children and leaves their text out.
            VD_TRY(text("<", comment ? &body : nullptr, maxCommentBytes));
            if (at_ >= s_.size()) return bad(fmt::format("<{}> 没有结束", tag));
            if (starts("</")) {
                at_ += 2;
                VD_TRY_ASSIGN(end, name());
                skipSpace();
                if (at_ >= s_.size() || s_[at_] != '>') return bad("结束标签没有结束");
                ++at_;
                // End tags must match by exact name; a mismatch ends the whole parse.
                if (end != tag) return bad(fmt::format("<{}> 以 </{}> 结束", tag, end));
                break;
            }
            if (starts("<!--")) {
                if (!skipPast("-->")) return bad("注释没有结束");
            } else if (starts("<![CDATA[")) {
                // CDATA is taken raw, with no entity decoding, under the same cap as the rest of
                // the body.
                at_ += 9;
                std::size_t end = s_.find("]]>", at_);
                if (end == std::string_view::npos) return bad("CDATA 没有结束");
                if (comment && body.size() < maxCommentBytes)
                    body.append(s_.substr(at_, std::min(end - at_, maxCommentBytes - body.size())));
                at_ = end + 3;
            } else if (starts("<?")) {
                if (!skipPast("?>")) return bad("处理指令没有结束");
            } else if (starts("<!")) {
                return bad("元素里不接受声明");
            } else {
                VD_TRY(element());
            }
        }
        open_.pop_back();
        if (comment) {
            // A missing or malformed "p" counts the comment as unreadable instead of failing the
            // file.
            std::optional<Comment> c = p ? commentOf(*p) : std::nullopt;
            if (!c) {
                ++file_.Unreadable;
            } else {
                // The byte cap can cut a character in half, and the body goes through toValidUtf8
                // before it is stored.
                c->Text = toValidUtf8(body);
                file_.Comments.push_back(std::move(*c));
            }
        }
        return {};
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::vector<std::string_view> open_;
    CommentFile file_;
};

}  // namespace

Result<CommentFile> parseCommentXml(std::string_view xml) {
    // Checked before any parsing; the limit is shown in whole MiB, rounded down by the shift.
    if (xml.size() > maxCommentFileBytes)
        return fail(fmt::format("弹幕文件有 {} 字节，超过 {} MiB 的上限", xml.size(), maxCommentFileBytes >> 20));
    return Reader(xml).read();
}

}  // namespace vd::sidefiles
