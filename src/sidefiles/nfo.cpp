// The .nfo media libraries read beside a video.
#include <fmt/format.h>

#include "common/strings.h"
#include "sidefiles/sidefiles.h"

namespace vd::sidefiles {
namespace {

// Text as XML 1.0 content: the markup characters escaped, the characters it
// cannot hold at all (controls but tab and line breaks, U+FFFE, U+FFFF) left out.
std::string xmlText(std::string_view raw) {
    std::string out;
    // Each code point of the repaired UTF-8 is escaped, dropped or copied as its own bytes, so a
    // multi-byte character passes through whole.
    forEachChar(toValidUtf8(raw), [&](std::int32_t cp, std::string_view bytes) {
        switch (cp) {
            case '&':
                out += "&amp;";
                return;
            case '<':
                out += "&lt;";
                return;
            case '>':
                out += "&gt;";
                return;
            case '"':
                out += "&quot;";
                return;
            default:
                break;
        }
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) return;
        out += bytes;
    });
    return out;
}

}  // namespace

std::string toNfo(NfoInfo const& info) {
    // Episodes get <episodedetails> and everything else gets <movie>; the same name closes the
    // document.
    std::string const root = info.Episode ? "episodedetails" : "movie";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + root + ">\n";
    // A field with an empty value writes no element at all, so an unknown field leaves no empty
    // tag; `attrs` is written as given, and only fixed literals are passed to it.
    auto element = [&](std::string_view name, std::string const& value, std::string_view attrs = {}) {
        if (value.empty()) return;
        fmt::format_to(std::back_inserter(out), "  <{}{}>{}</{}>\n", name, attrs, xmlText(value), name);
    };
    element("title", info.Title);
    element("plot", info.Plot);
    element("studio", info.Studio);
    element("premiered", info.Premiered);
    // The one date fills both <premiered> and <aired>.
    element("aired", info.Premiered);
    // The year is the first four characters of the date, e.g. "2023-05-01" gives "2023"; a shorter
    // date gives no <year>.
    if (info.Premiered.size() >= 4) element("year", info.Premiered.substr(0, 4));
    // A runtime of zero or less writes no <runtime> element.
    if (info.RuntimeMinutes > 0) element("runtime", std::to_string(info.RuntimeMinutes));
    element("thumb", info.Thumb, " aspect=\"poster\"");
    element("uniqueid", info.UniqueId, " type=\"bilibili\" default=\"true\"");
    element("website", info.Url);
    out += "</" + root + ">\n";
    return out;
}

}  // namespace vd::sidefiles
