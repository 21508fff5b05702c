/*
 * Turns a hex colour and an opacity into CSS rgba() text. try_rgba does the parsing and returns a
 * bad colour as an error string; rgba wraps it and throws that string instead.
 */
#include "core/app/brand.h"
#include "core/util/hex_digit.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace qv::brand {

std::string format_opacity(double opacity) {
    char buf[64];
    // Shortest text that reads back as the same double: 0.14, 1, 0.5.
    const auto res = std::to_chars(buf, buf + sizeof buf, opacity);
    return std::string(buf, res.ptr);
}

std::pair<std::string, std::string> try_rgba(std::string_view colour, double opacity) {
    // All leading '#' characters are dropped, so "00D4AA" passes as well as "#00D4AA".
    std::string_view hex = colour;
    while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    int channels[3] = {0, 0, 0};
    bool ok = hex.size() == 6;
    for (int i = 0; ok && i < 3; ++i) {
        const int hi = hex_digit_value(hex[2 * i]);
        const int lo = hex_digit_value(hex[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        // "#00D4AA" gives 0, 13 * 16 + 4 = 212 and 10 * 16 + 10 = 170, so with 0.14 the text is
        // "rgba(0, 212, 170, 0.14)".
        channels[i] = hi * 16 + lo;
    }
    if (!ok) return {std::string(), "expected #rrggbb, got '" + std::string(colour) + "'"};
    char buf[48];
    std::snprintf(buf, sizeof buf, "rgba(%d, %d, %d, ", channels[0], channels[1], channels[2]);
    return {std::string(buf) + format_opacity(opacity) + ")", std::string()};
}

std::string rgba(std::string_view colour, double opacity) {
    auto [text, error] = try_rgba(colour, opacity);
    if (!error.empty()) throw std::invalid_argument(error);
    return text;
}

} // namespace qv::brand
