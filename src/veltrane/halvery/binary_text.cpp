#include "binary_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane::halvery {

namespace {

// Reads a number in network byte order.
template <class T>
T big_endian(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
    return static_cast<T>(v);
}

constexpr Oid char_oid = 18, name_oid = 19, text_oid = 25, json_oid = 114, bpchar_oid = 1042, varchar_oid = 1043,
              jsonb_oid = 3802;

// A numeric's binary form (digit count, weight, sign, display scale, then
// base-10000 digits) written as the server writes its text.
std::optional<std::string> numeric_text(std::string_view v) {
    if (v.size() < 8) return std::nullopt;
    const int ndigits = big_endian<std::uint16_t>(v.substr(0));
    const int weight = big_endian<std::int16_t>(v.substr(2));
    const unsigned sign = big_endian<std::uint16_t>(v.substr(4));
    const int dscale = big_endian<std::uint16_t>(v.substr(6));
    if (v.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) return std::nullopt;
    if (sign == 0xC000) return "NaN";
    if (sign == 0xD000) return "Infinity";
    if (sign == 0xF000) return "-Infinity";
    if (sign != 0 && sign != 0x4000) return std::nullopt;
    std::vector<int> digits(static_cast<std::size_t>(ndigits));
    for (int d = 0; d < ndigits; ++d) {
        digits[d] = big_endian<std::uint16_t>(v.substr(8 + 2 * static_cast<std::size_t>(d)));
        if (digits[d] > 9999) return std::nullopt;
    }
    auto digit = [&](int d) { return d >= 0 && d < ndigits ? digits[d] : 0; };
    auto four = [](int group) {
        char b[8];
        std::snprintf(b, sizeof b, "%04d", group);
        return std::string(b);
    };
    std::string out = sign == 0x4000 ? "-" : "";
    if (weight < 0) out += '0';
    for (int d = 0; d <= weight; ++d) out += d == 0 ? std::to_string(digit(d)) : four(digit(d));
    if (dscale > 0) {
        std::string fraction;
        for (int d = weight + 1; static_cast<int>(fraction.size()) < dscale; ++d) fraction += four(digit(d));
        out += '.';
        out += fraction.substr(0, static_cast<std::size_t>(dscale));
    }
    return out;
}

// A positive decimal, d.ddd times 10 to the exponent, its digits without
// trailing zeros.
struct Decimal {
    std::string digits;
    int exponent = 0;
    bool operator==(const Decimal&) const = default;
};

// A decimal in printf's %e form ("1.2345679e+08").
Decimal parsed(const char* text) {
    const char* e = std::strchr(text, 'e');
    Decimal d;
    for (const char* p = text; p < e; ++p) {
        if (*p != '.') d.digits += *p;
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.exponent = std::atoi(e + 1);
    return d;
}

// A positive value rounded to so many significant digits, as printf rounds
// (to nearest, ties to even); 120 digits hold any float's exact value and
// the exact value of any point halfway between two floats.
Decimal rounded(double value, int digits) {
    char b[160];
    std::snprintf(b, sizeof b, "%.*e", digits - 1, value);
    return parsed(b);
}

// The decimal one unit of its last of so many (at most 9) digits up or down.
Decimal stepped(Decimal d, int digits, int by) {
    d.digits.resize(static_cast<std::size_t>(digits), '0');
    std::string n = std::to_string(std::stoll(d.digits) + by);
    d.exponent += static_cast<int>(n.size()) - digits;
    while (n.size() > 1 && n.back() == '0') n.pop_back();
    d.digits = std::move(n);
    return d;
}

std::string written(const Decimal& d) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) out += '.' + d.digits.substr(1);
    return out + 'e' + std::to_string(d.exponent);
}

// A positive float4's digits as the server writes them: the fewest digits
// that lie strictly between the points halfway to its neighbours, the
// nearest such decimal among them. The server never writes a decimal that
// is exactly halfway (one that reads back as the float only by rounding a
// tie to even), where the C++ library's shortest form may: -114784816 is
// -1.14784816e+08 as the server writes it, -1.1478482e+08 as the shortest.
std::string float4_digits(float value) {
    const double below = std::nextafterf(value, 0.0f);
    const float up = std::nextafterf(value, std::numeric_limits<float>::infinity());
    const double above = std::isinf(up) ? 2.0 * value - below : up;
    const Decimal low = rounded((value + below) / 2, 120), high = rounded((value + above) / 2, 120);
    auto inside = [&](const Decimal& d) {
        return d != low && d != high && std::strtof(written(d).c_str(), nullptr) == value;
    };
    // The library's shortest form, when it is not halfway, is the same.
    char b[32];
    *std::to_chars(b, b + sizeof b - 1, value, std::chars_format::scientific).ptr = '\0';
    if (const Decimal d = parsed(b); inside(d)) return written(d);
    for (int digits = 1; digits <= 9; ++digits) {
        // The nearest decimal of this length, else the one on the other
        // side of the float, when that one is inside.
        const Decimal nearest = rounded(value, digits);
        for (const Decimal& d : {nearest, stepped(nearest, digits, -1), stepped(nearest, digits, 1)}) {
            if (inside(d)) return written(d);
        }
    }
    return written(rounded(value, 9));  // not reached: nine digits always lie inside
}

// A floating-point value as the server writes it, for the row text, which
// reads it back as a double. Any text of a float8 that reads back as the
// same value will do; a float4's digits must be the server's own, since
// other digits of the same float4 read back as another double (123456789
// reads back as 123456790.0 from the server's 1.2345679e+08, as
// 123456792.0 from the exact digits).
template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if constexpr (std::is_same_v<F, float>) {
        if (value == 0) return std::signbit(value) ? "-0" : "0";
        std::string text = std::signbit(value) ? "-" : "";
        text += float4_digits(std::fabs(value));
        return text;
    } else {
        char b[40];
        return std::string(b, std::to_chars(b, b + sizeof b, value).ptr);
    }
}

// A "char" as the server writes it: nothing for 0, an ASCII byte as
// itself, any other byte as a backslash and three octal digits.
std::optional<std::string> char_text(std::string_view v) {
    if (v.size() != 1) return std::nullopt;
    const auto byte = static_cast<unsigned char>(v[0]);
    if (byte == 0) return std::string();
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    const char escaped[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
    return std::string(escaped, sizeof escaped);
}

template <class T>
std::optional<std::string> integer_text(std::string_view v) {
    if (v.size() != sizeof(T)) return std::nullopt;
    return std::to_string(big_endian<T>(v));
}

template <class F, class Bits>
std::optional<std::string> float_text(std::string_view v) {
    if (v.size() != sizeof(F)) return std::nullopt;
    const auto bits = big_endian<Bits>(v);
    F f;
    std::memcpy(&f, &bits, sizeof f);
    return shortest(f);
}

}  // namespace

std::optional<std::string> binary_as_text(Oid type, std::string_view v) {
    switch (type) {
        case bool_oid:
            if (v.size() != 1) return std::nullopt;
            return std::string(v[0] ? "t" : "f");
        case int2_oid: return integer_text<std::int16_t>(v);
        case int4_oid: return integer_text<std::int32_t>(v);
        case int8_oid: return integer_text<std::int64_t>(v);
        case oid_oid: return integer_text<std::uint32_t>(v);
        case float4_oid: return float_text<float, std::uint32_t>(v);
        case float8_oid: return float_text<double, std::uint64_t>(v);
        case numeric_oid: return numeric_text(v);
        case char_oid: return char_text(v);
        case name_oid:
        case text_oid:
        case json_oid:
        case bpchar_oid:
        case varchar_oid: return std::string(v);
        case jsonb_oid:
            if (v.empty() || v[0] != 1) return std::nullopt;
            return std::string(v.substr(1));
        default: return std::nullopt;
    }
}

}  // namespace veltrane::halvery
