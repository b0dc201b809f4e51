/*
 * Reads minisign public keys and signatures and verifies a package against them with OpenSSL. Both
 * arrive as base64 of a whole minisign file, whose key and signature lines are base64 again, so
 * decode() runs at two levels. verify_signature() takes the key that parse_public_key() yields,
 * compares key ids, then verifies the package and last the comment, and succeeds only if all three
 * agree.
 */
#include <openssl/evp.h>

#include "updater/updater.h"

namespace velquin::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// A final newline adds no empty entry, so two lines that both end in one give two entries, not
// three. CRLF ends read the same as LF.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> decode(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(trim(base64));
  if (!bytes) return fail(fmt::format("{} is not valid base64", what));
  return std::move(*bytes);
}

bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null one. A context that could not be made gives
  // false, and EVP_MD_CTX_free() accepts null.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

Result<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return fail("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(out), len);
}

struct SignatureFile {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

Result<SignatureFile> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature file");
  auto sig = VQ_TRY(decode(lines[1], "the signature line"));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the fixed offsets below rely on
  // it.
  if (sig.size() != 74) return fail("the signature line has the wrong length");
  auto global = VQ_TRY(decode(lines[3], "the trusted comment's signature"));
  if (global.size() != 64) return fail("the trusted comment's signature has the wrong length");
  SignatureFile f;
  f.algorithm = sig.substr(0, 2);
  f.key_id = sig.substr(2, 8);
  f.signature = sig.substr(10);
  // The second signature covers the comment without its prefix, so only the rest of the line is
  // kept.
  f.trusted_comment = lines[2].substr(kTrusted.size());
  f.global_signature = std::move(global);
  if (f.algorithm != "Ed" && f.algorithm != "ED") return fail("the signature's algorithm is not Ed25519");
  return f;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (trim(text).empty()) return fail("no public key is configured");
  auto file = VQ_TRY(decode(text, "the public key"));
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail("the public key is not a minisign key file");
  auto raw = VQ_TRY(decode(lines[1], "the public key line"));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The key says Ed even where its
  // signatures say ED.
  if (raw.size() != 42 || raw.substr(0, 2) != "Ed") return fail("the public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  auto text = VQ_TRY(decode(signature, "the signature"));
  auto file = VQ_TRY(parse_signature_file(text));
  if (file.key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size()))
    return fail("the signature was made with another key");
  // ED signs the 64-byte BLAKE2b-512 hash of the package, Ed the package itself. The string is
  // declared out here because the verification below reads it through a view.
  std::string hashed;
  if (file.algorithm == "ED") hashed = VQ_TRY(blake2b512(data));
  if (!ed25519_verify(key, file.signature, file.algorithm == "ED" ? std::string_view(hashed) : data))
    return fail("the signature does not match the package");
  // This signature covers the 64 signature bytes followed by the comment, which ties the two
  // together: a comment taken from another signature file fails here.
  if (!ed25519_verify(key, file.global_signature, file.signature + file.trusted_comment))
    return fail("the signature of the trusted comment does not verify");
  return {};
}

}  // namespace velquin::updater
