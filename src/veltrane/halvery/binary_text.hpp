// Values that came in binary format (a BINARY cursor's rows), written as
// the server would write them as text.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::halvery {

// Type OIDs of the built-in types written as numbers or booleans.
constexpr Oid bool_oid = 16;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid oid_oid = 26;
constexpr Oid float4_oid = 700;
constexpr Oid float8_oid = 701;
constexpr Oid numeric_oid = 1700;

// A value in binary format as the server would write it as text (a
// float4's digits in scientific form, which the row text reads the same);
// nothing for a type whose binary form is not read here, or a malformed
// value.
std::optional<std::string> binary_as_text(Oid type, std::string_view v);

}  // namespace veltrane::halvery
