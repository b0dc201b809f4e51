// Code-point helpers over UTF-8 shared by the text rules of this module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velquin::memory_store::text {

// The scalar values of UTF-8 text; an invalid byte reads as U+FFFD.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t c);
bool is_alnum(char32_t c);
// Unicode lower case of a whole word (final sigma included).
std::string lower(std::string_view s);

}  // namespace velquin::memory_store::text
