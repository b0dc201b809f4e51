/*
 * Decodes Base64 strictly, so that a given byte string has one accepted spelling. The canonical
 * decoder turns the leading groups into bytes directly and leaves the final group to a helper,
 * which alone deals with padding and leftover bits. Its symbol errors name the byte and its offset
 * in the whole text. The URL variant takes the other alphabet without padding, gathers bits in an
 * accumulator and reports a refusal as an empty optional.
 */
#include "base/base.h"

namespace velquin {

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> invalid_symbol(std::size_t at, unsigned char b) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", b, at));
}

// The final group: up to four symbols with their padding, checked for canonical form.
Status decode_last_group(std::string_view text, std::size_t start, std::string& out) {
  int values[4] = {0, 0, 0, 0};
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  unsigned char last = 0;
  for (std::size_t i = 0; start + i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[start + i]);
    if (b == '=') {
      // Padding cannot stand in the first two places, since even one byte needs two symbols.
      if (i < 2) return invalid_symbol(start + i, b);
      if (pads++ == 0) first_pad = i;
      continue;
    }
    // A symbol after padding is blamed on the first '=', not on the symbol itself.
    if (pads > 0) return invalid_symbol(start + first_pad, '=');
    int v = symbol_value(b);
    if (v < 0) return invalid_symbol(start + i, b);
    last = b;
    values[symbols++] = v;
  }
  if (!text.empty() && symbols < 2) return fail(fmt::format("Invalid input length: {}", start + symbols));
  if ((symbols + pads) % 4 != 0) return fail("Invalid padding");
  std::uint32_t acc = (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
                      (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
  std::size_t bytes = symbols * 6 / 8;
  // Bits below the last whole byte must be zero. "QQ==" gives 0x410000 with one byte and mask
  // 0xFFFF, and decodes to "A"; "QR==" gives 0x411000, whose 0x1000 falls under the mask, so it is
  // refused.
  std::uint32_t unused = bytes == 0 ? 0 : (0xFFFFFFu >> (bytes * 8));
  if (acc & unused) return fail(fmt::format("Invalid last symbol {}, offset {}.", last, start + symbols - 1));
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((acc >> (16 - 8 * k)) & 0xFF));
  return {};
}

}  // namespace

Result<std::string> base64_decode_canonical(std::string_view text) {
  std::size_t rem = text.size() % 4;
  // A stray last character (a line break, say) is named before the length.
  if (rem == 1) {
    auto b = static_cast<unsigned char>(text.back());
    if (b != '=' && symbol_value(b) < 0) return invalid_symbol(text.size() - 1, b);
  }
  std::size_t body = text.size() - rem;
  // A full last group is held back as well, because it may carry padding, and the loop below takes
  // '=' for an invalid symbol.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      int v = symbol_value(b);
      if (v < 0) return invalid_symbol(i + k, b);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    out.push_back(static_cast<char>(acc & 0xFF));
  }
  VQ_TRY_STATUS(decode_last_group(text, body, out));
  return out;
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One symbol past a multiple of four holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Used bits fall off the top of the unsigned value; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero: "QR" leaves 0001 and is refused, "QQ" leaves 0000 and gives "A".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace velquin
