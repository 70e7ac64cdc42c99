// The JSON writers over any value the reader accepts: the reply line must
// parse back to the same value, the indented text too, and the debug
// notation must stay on one line.
#include "veltrane/json_text/json_text.hpp"

#include <cmath>
#include <cstdlib>

using veltrane::Json;
namespace jt = veltrane::json_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = jt::parse(text);
    } catch (const jt::ParseError&) {
        (void)jt::utf8_lossy(text);
        return 0;
    }
    const std::string line = jt::reply_line(value);
    for (unsigned char c : line) {
        if (c < 0x20 || c > 0x7E) std::abort();
    }
    if (Json::parse(line) != value) std::abort();
    if (Json::parse(jt::indented(value)) != value) std::abort();
    const std::string debug = jt::debug(value);
    if (debug.find('\n') != std::string::npos || debug.find('\r') != std::string::npos) std::abort();
    (void)jt::text_of(value);
    return 0;
}
