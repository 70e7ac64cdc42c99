// Request building blocks: the encoders for paths, queries and forms, the
// checks on base addresses, and the redaction of URLs for texts and logs.
#include "detail.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::http {

namespace detail {

namespace {

// Letters, digits and the four marks - . _ ~, tested by explicit ASCII ranges so the locale has no
// say; only these bytes pass percent_encode unchanged.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// Each byte is handled on its own: in form style "a b" becomes "a+b", otherwise "a%20b", and "/"
// always becomes "%2F". Reserving three bytes per input byte covers the worst case, where every
// byte is escaped.
std::string percent_encode(std::string_view value, bool form) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Order and duplicate keys are kept: [("a b","x&y"),("a","1")] gives "a+b=x%26y&a=1", and no
// fields give "".
std::string encode_fields(const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += percent_encode(k, true);
        out += '=';
        out += percent_encode(v, true);
    }
    return out;
}

// Unequal lengths fail before std::equal, which reads as many bytes of b as a has; the unsigned
// char casts keep std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_header(const Fields& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

std::string full_url(const Request& request) {
    std::string url = request.url;
    if (!request.query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += encode_fields(request.query);
    }
    return url;
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return lower(url);
    const std::string scheme = lower(url.substr(0, scheme_end));
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out = scheme + "://" + lower(authority);
    // "host" and "host:443" reach the same place.
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
    if (!has_port) out += scheme == "https" ? ":443" : ":80";
    return out;
}

}  // namespace detail

namespace {

using detail::iequals;
using detail::lower;
using detail::percent_encode;

// Host of an authority with IPv6 brackets kept: "u@[::1]:8080" gives "[::1]", "host:443" gives
// "host", and an unclosed "[::1" gives "", which checked_base rejects.
std::string authority_host(std::string_view authority) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        return std::string(authority.substr(0, close + 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// Accepts nothing after the host, or a colon followed by one to five digits: "h:8080" passes,
// while "h:", "h:123456" and "h:8a" fail. Only digits and length are checked.
bool valid_port(std::string_view authority) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t after_host = 0;
    if (!authority.empty() && authority.front() == '[') {
        after_host = authority.find(']') + 1;
    } else {
        after_host = std::min(authority.find(':'), authority.size());
    }
    auto rest = authority.substr(after_host);
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_host(std::string_view host) {
    if (iequals(host, "localhost") || host == "[::1]") return true;
    // Exactly four decimal octets, the first 127.
    int octets = 0;
    std::size_t i = 0;
    int first = -1;
    while (i <= host.size()) {
        std::size_t j = i;
        while (j < host.size() && host[j] >= '0' && host[j] <= '9') ++j;
        if (j == i || j - i > 3) return false;
        int value = std::stoi(std::string(host.substr(i, j - i)));
        if (value > 255) return false;
        if (octets == 0) first = value;
        ++octets;
        if (j == host.size()) break;
        if (host[j] != '.') return false;
        i = j + 1;
        if (i == host.size()) return false;
    }
    return octets == 4 && first == 127;
}

}  // namespace

// An array value repeats its key, so {"a":[1,"x"],"b":true,"c":null} gives a=1, a=x, b=true and c
// with an empty value; nested objects go in as compact JSON text. A null argument gives no fields;
// any other non-object throws Failure.
Fields query_from(const Json& object) {
    Fields out;
    if (object.is_null()) return out;
    if (!object.is_object()) throw Failure("Query parameters must be an object");
    auto text = [](const Json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        if (v.is_null()) return "";
        if (v.is_number_integer()) return v.dump();
        if (v.is_number_float()) return json_text::format_double(v.get<double>());
        return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    };
    for (const auto& [key, value] : object.items()) {
        if (value.is_array()) {
            for (const auto& element : value) out.emplace_back(key, text(element));
        } else {
            out.emplace_back(key, text(value));
        }
    }
    return out;
}

// '.' is unreserved, so percent_encode would leave "." and ".." unchanged; they are refused
// instead. A '/' inside the value becomes %2F and stays within this one segment.
std::string segment(std::string_view value) {
    if (value == "." || value == "..") {
        throw Failure("Invalid path segment '" + std::string(value) + "': '.' and '..' are not allowed");
    }
    return percent_encode(value, false);
}

// Splits on '/' and encodes each piece with segment: "a/b c" gives "a/b%20c", "a//b" keeps its
// empty piece, and "x/../y" throws.
std::string path_pieces(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto slash = value.find('/', start);
        auto piece = value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out += segment(piece);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string redact_url(std::string_view url) {
    auto cut = url.find_first_of("?#");
    std::string_view head = url.substr(0, cut);
    auto scheme_end = head.find("://");
    if (scheme_end == std::string_view::npos) return std::string(head);
    auto auth_start = scheme_end + 3;
    auto auth_end = head.find('/', auth_start);
    if (auth_end == std::string_view::npos) auth_end = head.size();
    auto authority = head.substr(auth_start, auth_end - auth_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(head);
    return std::string(head.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
           std::string(head.substr(auth_end));
}

std::string checked_base(std::string_view url, std::string_view setting_name) {
    const std::string shown = redact_url(url);
    const auto invalid = [&] { return Failure(std::string(setting_name) + " is not a valid address: '" + shown + "'"); };
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) throw invalid();
    const std::string scheme = lower(url.substr(0, scheme_end));
    auto rest = url.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string host = authority_host(authority);
    if (host.empty() || !valid_port(authority) || url.find_first_of(" \t\r\n") != std::string_view::npos) throw invalid();
    if (scheme != "https" && !(scheme == "http" && loopback_host(host))) {
        throw Failure(std::string(setting_name) + " must be an https:// address (plain http:// only to 127.0.0.1, " +
                      "localhost or [::1]): '" + shown + "'");
    }
    std::string out(url);
    while (!out.empty() && out.back() == '/' && out.size() > scheme_end + 3) out.pop_back();
    return out;
}

}  // namespace veltrane::http
