// The proxy setting: how the program reaches the network. The settings keep
// it (the address in config.json, its password encrypted beside it), the
// network client applies it, the page shows it; all of them read the one
// parse below, so that what is stored, sent and shown is the same address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vd {

struct Proxy {
    enum class Mode {
        System,  // the system's proxy environment (http_proxy, https_proxy, all_proxy, no_proxy)
        None,    // straight to every host, whatever the environment names
        Via,     // through the proxy named below
    };
    // Every field has an initializer, so that a designated initializer may
    // name only some (GCC warns of each one left out that has none).
    Mode mode = Mode::System;
    // For Via: "http", "https" or "socks5h"; the host lower-cased (an IPv6
    // literal in its brackets); the port always set, the scheme's own when
    // the text named none.
    std::string scheme{};
    std::string host{};
    int port = 0;
    // Percent-decoded; empty when the text named none.
    std::string user{};
    std::string password{};

    // "scheme://host:port", without user or password: what the network
    // library is given as the proxy, the credentials going beside it.
    [[nodiscard]] std::string endpoint() const;
    // The text config.json keeps: "", "none", or the address with its user
    // and without its password.
    [[nodiscard]] std::string stored() const;
    // The text shown to the user and written to the log: stored(), with
    // ":***" where a password is ("http://user:***@host:port").
    [[nodiscard]] std::string shown() const;
    // Both name the same proxy and the same user (the password aside).
    [[nodiscard]] bool sameAccount(Proxy const& other) const;
};

// What a password reads as in Proxy::shown(); typed back in place of the
// password, it stands for the one kept for the same proxy and user.
inline constexpr char maskedPassword[] = "***";
// Longer texts are refused: no proxy address is anywhere near this long.
inline constexpr std::size_t maxProxyText = 1024;

// The setting as the user typed it: blank for the system's proxy, "none"
// (any case) for none, else "http://", "https://" or "socks5h://", an
// optional "user:password@" (percent-encoded where needed), the host and an
// optional port, with nothing after it but an optional "/". Anything else is
// refused with the reason in Chinese; the reason never repeats the text,
// which may hold a password.
[[nodiscard]] Result<Proxy> parseProxy(std::string_view text);

}  // namespace vd
