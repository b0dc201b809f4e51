/*
 * Signs data in memory with OpenSSL in minisign's text format and checks that the updater accepts
 * exactly what the key signed. A TestKey gives its public half through setting(), which goes
 * through parse_public_key, and its signatures through signature(), which go to verify_signature
 * with that parsed key. Both travel as base64 of a whole text file whose own lines hold base64
 * again, so there are two layers to undo. Refusals are checked by a piece of the error message, so
 * rewording those messages breaks these tests. The last test swaps the in-memory signer for the
 * minisign program itself.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "support/support.h"
#include "updater/updater.h"

namespace velquin::updater {
namespace {

std::string bytes_of(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// An Ed25519 key made here with OpenSSL, writing keys and signatures in minisign's format.
class TestKey {
 public:
  // The id is a label stored beside the key and not derived from it, so two default TestKeys share
  // an id while their generated secrets differ. It must be eight bytes, since the file format
  // gives it a fixed width.
  explicit TestKey(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
  }
  // The key is held by a raw pointer and freed here, so a TestKey must not be copied: both copies
  // would free the same key.
  ~TestKey() { EVP_PKEY_free(pkey_); }

  // The key setting: base64 of the two-line public-key file.
  std::string setting() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey_, raw, &len);
    // The hex in the comment line is the default id read as a little-endian number, bytes 01 to 08
    // giving 0807060504030201. It stays the same for other ids. The second line decodes to 2 + 8 +
    // 32 = 42 bytes.
    std::string file = "untrusted comment: minisign public key 0807060504030201\n" +
                       base64_encode("Ed" + key_id_ + bytes_of(raw, len)) + "\n";
    return base64_encode(file);
  }

  std::string sign_raw(std::string_view message) const {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing, and it needs the whole
    // message in one EVP_DigestSign call rather than in updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return bytes_of(sig, len);
  }

  // The feed's form of a signature file over `data`. An empty `key_id` is the key's own; an
  // empty `signed_comment` is the trusted comment itself.
  std::string signature(std::string_view data, std::string algorithm = "ED", std::string key_id = "",
                        std::string trusted_comment = "timestamp:1700000000\tfile:velquin-desktop",
                        std::string signed_comment = "") const {
    std::string message(data);
    // "ED" signs the 64-byte BLAKE2b-512 hash of the data. Any other tag, the invented "Ex"
    // included, signs the data itself, so such a file is wrong in its tag alone.
    if (algorithm == "ED") {
      unsigned char h[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), h, &n, EVP_blake2b512(), nullptr);
      message = bytes_of(h, n);
    }
    std::string sig = sign_raw(message);
    std::string comment = signed_comment.empty() ? trusted_comment : signed_comment;
    // The second signature covers the 64 raw bytes of the first followed by the trusted comment,
    // which ties the comment to this one signature. Passing a different signed_comment gives a
    // file whose visible comment was not the one signed.
    std::string global = sign_raw(sig + comment);
    std::string file = "untrusted comment: signature from a test key\n" +
                       base64_encode(algorithm + (key_id.empty() ? key_id_ : key_id) + sig) + "\n" +
                       "trusted comment: " + trusted_comment + "\n" + base64_encode(global) + "\n";
    return base64_encode(file);
  }

 private:
  std::string key_id_;
  EVP_PKEY* pkey_ = nullptr;
};

TEST(UpdaterSignature, VerifiesOnlyWhatTheKeyReallySigned) {
  TestKey key;
  TestKey other;  // same key id, other secret: a forged signature
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the E of
  // ELF would be read as part of \x7f.
  const std::string package = "\x7f" "ELF the new executable";
  auto pub = parse_public_key(key.setting());
  ASSERT_TRUE(pub) << pub.error().message;

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", package, key.signature(package, "ED"), ""},
      {"plain", package, key.signature(package, "Ed"), ""},
      {"empty trusted comment", package, key.signature(package, "ED", "", ""), ""},
      {"tampered file, prehashed", package + "x", key.signature(package, "ED"), "does not match"},
      {"tampered file, plain", "y" + package, key.signature(package, "Ed"), "does not match"},
      {"truncated file", package.substr(0, 5), key.signature(package), "does not match"},
      {"tampered trusted comment", package,
       key.signature(package, "ED", "", "file:evil", "file:velquin-desktop"),
       "trusted comment"},
      {"wrong key id", package, key.signature(package, "ED", "ABCDEFGH"), "another key"},
      {"other secret, same key id", package, other.signature(package), "does not match"},
      {"unknown algorithm", package, key.signature(package, "Ex"), "not Ed25519"},
      {"garbage base64", package, "@@not base64@@", "not valid base64"},
      {"base64 of no signature file", package, base64_encode("hello\nworld\n"), "not a minisign signature"},
      {"empty", package, "", "not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_signature(c.data, c.signature, *pub);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      // The error may be read only after a refusal, hence the ASSERT. It also ends the whole test,
      // so later cases do not run after a wrongly accepted one.
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().message.find(c.error), std::string::npos) << verified.error().message;
    }
  }
}

// Each case breaks one thing. "short key" decodes to 2 + 8 + 5 = 15 bytes instead of 42, while
// "other algorithm" has the full 42 and differs only in its two-letter tag.
TEST(UpdaterSignature, RefusesKeysThatAreNotMinisignEd25519Keys) {
  struct Case {
    std::string name, setting, error;
  } cases[] = {
      {"empty", "", "no public key is configured"},
      {"blank", "  \n", "no public key is configured"},
      {"not base64", "%%%", "not valid base64"},
      {"one line", base64_encode("RWQBAgMEBQYHCA==\n"), "not a minisign key file"},
      {"short key", base64_encode("untrusted comment: k\n" + base64_encode("Ed12345678short") + "\n"),
       "not a minisign Ed25519 key"},
      {"other algorithm",
       base64_encode("untrusted comment: k\n" + base64_encode("Xx" + std::string(40, 'a')) + "\n"),
       "not a minisign Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_public_key(c.setting);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message.find(c.error), std::string::npos) << key.error().message;
  }
}

// The real minisign tool (Debian's package) makes the key and both kinds of signature.
TEST(UpdaterSignature, AcceptsWhatTheMinisignToolSigns) {
  testing::TempDir dir;
  std::string d = dir.path().string();
  // Each command runs in its own shell, so each one changes to the temporary directory again. A
  // result of 0 means that both the cd and the command succeeded.
  auto run = [&](const std::string& cmd) { return std::system(("cd '" + d + "' && " + cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("command -v minisign"), 0) << "minisign is missing (scripts/deps.sh installs it)";
  // -W makes a secret key without a password; otherwise the tool would prompt and the test could
  // not run unattended.
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
  ASSERT_TRUE(atomic_write_file(dir / "pkg", std::string(200000, 'p') + "end"));
  ASSERT_EQ(run("minisign -S -s key.sec -m pkg -x pkg.ED -t 'release 0.0.17'"), 0);
  // -l asks for the legacy signature over the file itself, the counterpart of the "Ed" cases
  // above.
  ASSERT_EQ(run("minisign -S -l -s key.sec -m pkg -x pkg.Ed"), 0);

  auto pub = parse_public_key(base64_encode(read_file(dir / "key.pub").value()));
  ASSERT_TRUE(pub) << pub.error().message;
  std::string package = read_file(dir / "pkg").value();
  for (const char* sig : {"pkg.ED", "pkg.Ed"}) {
    SCOPED_TRACE(sig);
    std::string signature = base64_encode(read_file(dir / sig).value());
    auto ok = verify_signature(package, signature, *pub);
    EXPECT_TRUE(ok) << ok.error().message;
    EXPECT_FALSE(verify_signature(package + "!", signature, *pub));
  }
  TestKey stranger;
  EXPECT_FALSE(verify_signature(package, base64_encode(read_file(dir / "pkg.ED").value()),
                                parse_public_key(stranger.setting()).value()));
}

}  // namespace
}  // namespace velquin::updater
