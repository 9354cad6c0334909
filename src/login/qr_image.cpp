// QR pictures are drawn here from libqrencode's module matrix: the code holds
// a login key, so no outside service may ever see it.
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

#include "login/login.h"

namespace vd {
namespace {

// Matches the 1 KiB limit in login.h; longer text is refused before libqrencode is called.
constexpr size_t maxText = 1024;
constexpr int quietZone = 4;  // modules of white around the code, as scanners expect
// Only the width and height attributes use it; drawing is in module units through the viewBox.
constexpr int pixelsPerModule = 5;

// Standard base64 with '+', '/' and '=' padding. Example: "M" (0x4D) gives v 0x4D0000, digits 19
// and 16 ("TQ"), then two '=' for "TQ==".
std::string base64(std::string_view in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                          static_cast<unsigned char>(in[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

Result<std::string> qrImage(std::string_view text) {
    // A NUL is refused because the text goes to libqrencode as a C string, which would end there.
    if (text.empty() || text.size() > maxText || text.find('\0') != std::string_view::npos)
        return fail("无法生成二维码: 内容为空或过长");
    std::string const input(text);
    // Version 0 lets libqrencode pick the smallest version that fits, at error correction level M
    // in 8-bit mode; the deleter frees the code on every return.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                    QRcode_free);
    if (!code) return fail("无法生成二维码");
    int const width = code->width;
    // Example: width 25 gives a viewBox of 33 and a picture 165 pixels on a side.
    int const size = width + 2 * quietZone;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                      std::to_string(size) + "\" width=\"" + std::to_string(size * pixelsPerModule) + "\" height=\"" +
                      std::to_string(size * pixelsPerModule) + "\" shape-rendering=\"crispEdges\">" + "<rect width=\"" +
                      std::to_string(size) + "\" height=\"" + std::to_string(size) +
                      "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One rectangle per horizontal run of dark modules; bit 0 of each byte
    // is the module's colour.
    for (int y = 0; y < width; ++y) {
        unsigned char const* row = code->data + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width;) {
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (row[x + run] & 1)) ++run;
            // Example: dark modules at x 0 to 6 of row 0 give "M4 4h7v1h-7z", a 7 by 1 rectangle
            // moved by the quiet zone.
            fmt::format_to(std::back_inserter(svg), "M{} {}h{}v1h-{}z", x + quietZone, y + quietZone, run, run);
            x += run;
        }
    }
    svg += "\"/></svg>";
    return "data:image/svg+xml;base64," + base64(svg);
}

}  // namespace vd
