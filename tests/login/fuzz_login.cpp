// libFuzzer target: the answer of a scan is outside input, and what is taken
// from it goes into the Cookie header of every later request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "login/login.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);

    // Every line but the last is a Set-Cookie value; the last is the url.
    std::vector<std::string> setCookie;
    std::string_view rest = in;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
        setCookie.emplace_back(rest.substr(0, nl));
    std::string const cookie = vd::loginCookieFrom(setCookie, rest);
    if (!cookie.empty() && cookie.rfind("SESSDATA=", 0) != 0) __builtin_trap();
    for (char c : cookie) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) __builtin_trap();  // could split or end the header line
    }

    (void)vd::qrImage(in);
    return 0;
}
