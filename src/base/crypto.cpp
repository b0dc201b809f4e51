/*
 * Wraps OpenSSL hashing and the kernel's random source, and converts bytes to and from hex and
 * Base64. Text overloads view their characters as bytes and pass them on to the span versions.
 * One-shot digests use a cached algorithm, while Sha256 keeps an OpenSSL context across update()
 * calls until hex() closes it. Both Base64 encoders share one routine and differ in alphabet and
 * padding; the decoder accepts either form.
 */
#include "base/base.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

namespace velquin {

namespace {

// Fetched once and never changed: the implicit fetch behind EVP_sha256() costs as much as hashing
// a short text, and stores hash many (a chat's messages on every save).
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is cached as null too; the built-in method then serves instead.
  return md ? md : EVP_sha256();
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, fetched_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view data) {
  return sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_digest(data)); }

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

// Finalizes the context, so it is called once per object, after the last update().
std::string Sha256::hex() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
  return hex_encode(out);
}

// getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on from
// got until n bytes are filled. With n at zero the result is an empty vector.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("random source unavailable: " + errno_text(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit table indexes, highest first. A
// tail of one or two bytes is filled up with zero bits: the single byte 0x41 gives 0x410000,
// indexes 16 and 16, hence "QQ==", or "QQ" without padding.
std::string encode(std::span<const std::uint8_t> d, const char* table, bool pad) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i keeps the test right for inputs under two bytes, where d.size() - 2 would wrap.
  for (; i + 2 < d.size(); i += 3) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == d.size()) {
    std::uint32_t v = d[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == d.size()) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kB64, true); }
std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kB64Url, false); }

// The lenient counterpart of the strict decoders: it takes both alphabets, even mixed, and up to
// two trailing '=' without matching them to the length. Nonzero leftover bits are dropped, so "QQ"
// and "QR" both decode to "A".
Result<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (text.size() - end > 2) return fail("invalid base64");
  for (std::size_t i = 0; i < end; ++i) {
    int v = value(text[i]);
    if (v < 0) return fail("invalid base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone symbol after the last full group; valid endings leave zero, two
  // or four.
  if (bits >= 6) return fail("invalid base64");
  return out;
}

// Differences are gathered over the full length instead of stopping at the first, so the loop's
// length does not tell where the texts part. Unequal sizes return at once.
bool secure_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace velquin
