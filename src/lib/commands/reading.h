// Internal to the command interface: the value readers that arguments and record fields share.
#pragma once

#include "lib/commands/commands.h"

namespace velquin::commands::reading {

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& v, std::string_view expected);
// A whole number in 0..max; fails with the width text ("u16", "u32", "u64").
Result<Json> read_unsigned(const Json& v, std::uint64_t max, std::string_view width);
// An object whose every value is a string.
Result<Json> read_text_map(const Json& v);

}  // namespace velquin::commands::reading
