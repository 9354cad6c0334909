// The signature the service asks of its signed ("wbi") endpoints: a mixin
// key made from two keys the nav answer names, and an MD5 over the sorted,
// encoded query with the mixin key after it.
#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "service/service.h"

namespace vd {
namespace {

// The order in which the characters of img_key + sub_key make the mixin key.
constexpr std::array<int, 64> mixinOrder = {46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35,
                                            27, 43, 5,  49, 33, 9,  42, 19, 29, 28, 14, 39, 12, 38, 41, 13,
                                            37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,  60, 51, 30, 4,
                                            22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};

}  // namespace

std::string wbiMixinKey(std::string_view imgKey, std::string_view subKey) {
    std::string const raw = std::string(imgKey) + std::string(subKey);
    std::string out;
    for (int i : mixinOrder) {
        if (out.size() == 32) break;
        if (static_cast<std::size_t>(i) < raw.size()) out += raw[static_cast<std::size_t>(i)];
    }
    return out;
}

std::string wbiKeyOf(std::string_view url) {
    std::string_view name = url.substr(url.find_last_of('/') + 1);
    if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
}

std::string wbiSignedQuery(std::vector<std::pair<std::string, std::string>> params, std::string_view mixinKey,
                           std::int64_t wts) {
    params.emplace_back("wts", std::to_string(wts));
    std::sort(params.begin(), params.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::string query;
    for (auto& [key, value] : params) {
        std::erase_if(value, [](char c) { return c == '!' || c == '\'' || c == '(' || c == ')' || c == '*'; });
        if (!query.empty()) query += '&';
        query += net::formEncoded(key) + "=" + net::formEncoded(value);
    }
    std::string const signedText = query + std::string(mixinKey);
    auto digest = platform::md5(std::span(reinterpret_cast<std::uint8_t const*>(signedText.data()), signedText.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string rid;
    for (std::uint8_t b : digest) {
        rid += hex[b >> 4];
        rid += hex[b & 15];
    }
    return query + "&w_rid=" + rid;
}

}  // namespace vd
