/*
 * Holds the URL parser to Node's WHATWG URL class by sending lists of addresses to a node child
 * process and comparing the answers position by position. Where Node throws, the parser must
 * refuse; elsewhere the serialized parts must be equal. Expected values are therefore not written
 * down for those lists, and a machine without node fails the two comparison tests instead of
 * skipping them. Form encoding and the check on where code may be downloaded from are tested
 * against fixed values instead.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process/process.h"
#include "url/url.h"

namespace velquin::url {
namespace {

const char* kInputs[] = {
    "http://127.0.0.1:0/auth/callback",
    "http://localhost/auth/callback",
    "HTTP://LocalHost:80/a/./b/../c?x=1#f",
    "https://Example.COM:443/",
    "https://example.com:8443",
    "http://127.0.0.1/auth/callback?code=abc&state=xyz",
    "http://127.0.0.1//evil/x",
    "http://127.0.0.1@evil.com/auth/callback",
    "http://user:pa ss@host/p",
    "http://h/a b/%zz/é?q=a b&c='#frag ment",
    "http://h/%2e/%2E%2e/x",
    "http://h\\a\\b",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://127.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://[::1]:8080/x",
    "http://[1:0:0:0:0:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://h:65536/",
    "http://h:12a/",
    "http:///x",
    "http://a%41.com/",
    "http://exa mple.com/",
    "https:",
    "velquin-desktop://auth/callback?code=abc&state=S",
    "VELQUIN-DESKTOP://auth/callback?state=S",
    "velquin-quorvanta:opaque path?x#y",
    "velquin-desktop:///x/../y",
    "mailto:a@b.c",
    "file:///tmp/a b",
    "file://localhost/etc",
    "  http://trim.me/\t\n ",
    "http://h/?a=%41&b",
    "ws://h:80/",
    "ftp://h:21/x",
    "foo://h:0/",
    "no-scheme",
    "/relative",
    "1http://x/",
    "http://h/a/..",
    "http://h/a/.",
    "non-spec:/.//p",
    "http://пример.рф/",
    "https://ＥＸＡＭＰＬＥ.com/",
    "http://Bücher.example/",
    "http://xn--ls8h.la/",
    "http://xn--a.com/",
    "http://ex\u00adample.com/",
};

// A base and references against it, as Node resolves them.
const char* kBase = "https://user:pw@h.example:8443/a/b/c?q=1#f";
// Against the base's path /a/b/c, "d" gives /a/b/d, "../d" gives /a/d, and the surplus dots of
// "../../../../d" stop at the root, giving /d. "https:path" shares the base's scheme and so
// resolves as a relative path, while "http:relative" does not and names a host.
const char* kRefs[] = {
    "d", "./d", "../d", "../../../../d", "/d", "//other.example/x", "?z=2", "#g", "", "d?x#y",
    "http:relative", "https:path", "HTTPS://Upper.Example/", "mailto:a@b.c", "javascript:alert(1)",
    "\\\\other.example\\p", "  spaced  ", "%2e%2e/up", "..", "d/./e/../f",
};

// What Node.js's WHATWG URL makes of each input: href, pathname and origin, or an error.
Json node_oracle(const Json& inputs, std::string_view base = "") {
  platform::SpawnSpec spec;
  spec.program = "node";
  // With -e there is no script path in argv, so the inputs are argv[1] and the base is argv[2]. An
  // empty base becomes undefined, because new URL would throw on an empty string as base for every
  // input.
  spec.args = {"-e",
               "const base = process.argv[2] || undefined; "
               "const out = JSON.parse(process.argv[1]).map((s) => { try { const u = new URL(s, base); "
               "return { href: u.href, pathname: u.pathname, origin: u.origin, hostname: u.hostname }; } "
               "catch { return null; } }); process.stdout.write(JSON.stringify(out));",
               inputs.dump(), std::string(base)};
  spec.out = platform::Stdio::Pipe;
  spec.in = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) return nullptr;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  // The wait comes after the output has been read to its end: node could block on a full pipe and
  // never exit if nobody were reading.
  platform::wait_child(*child);
  platform::close_child_pipes(*child);
  // Exceptions are off, so broken or empty output gives a discarded value. That is not an array,
  // and the callers' first assertion reports it.
  return Json::parse(text, nullptr, false);
}

Json inputs_of(std::span<const char* const> list) {
  Json inputs = Json::array();
  for (const char* in : list) inputs.push_back(in);
  return inputs;
}

TEST(Url, ResolvesReferencesAsNodeDoes) {
  Json oracle = node_oracle(inputs_of(kRefs), kBase);
  ASSERT_TRUE(oracle.is_array()) << "node did not answer as the oracle (is node on PATH?)";
  ASSERT_EQ(oracle.size(), std::size(kRefs));
  auto base = parse(kBase);
  ASSERT_TRUE(base);
  for (std::size_t i = 0; i < std::size(kRefs); ++i) {
    SCOPED_TRACE(kRefs[i]);
    auto ours = parse(kRefs[i], *base);
    if (oracle[i].is_null()) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // value to take href() from.
      EXPECT_FALSE(ours.has_value()) << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_EQ(ours->href(), oracle[i]["href"]);
  }
}

TEST(Url, ParsesAsNodeDoes) {
  Json oracle = node_oracle(inputs_of(kInputs));
  ASSERT_TRUE(oracle.is_array()) << "node did not answer as the oracle (is node on PATH?)";
  ASSERT_EQ(oracle.size(), std::size(kInputs));
  for (std::size_t i = 0; i < std::size(kInputs); ++i) {
    SCOPED_TRACE(kInputs[i]);
    auto ours = parse(kInputs[i]);
    const Json& want = oracle[i];
    if (want.is_null()) {
      EXPECT_FALSE(ours.has_value()) << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_EQ(ours->href(), want["href"]);
    EXPECT_EQ(ours->pathname(), want["pathname"]);
    EXPECT_EQ(ours->origin(), want["origin"]);
    std::string host = ours->host.value_or("");
    EXPECT_EQ(host, want["hostname"]);
  }
}

TEST(Url, FormPairsAndAppending) {
  // A repeated name keeps both pairs in order, the empty piece in "&&" is dropped, a name without
  // "=" gets an empty value, and the malformed %zz stays as written.
  EXPECT_EQ(parse_form("a=1&b=x+y&a=%C3%A9&&c&d=%zz"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "é"}, {"c", ""}, {"d", "%zz"}}));
  // The byte FF is not valid UTF-8, so it decodes to U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(parse_form("x=%FF")[0].second, "\xEF\xBF\xBD");
  EXPECT_EQ(form_encode("openid profile email"), "openid+profile+email");
  // Form encoding differs from ordinary percent-encoding at the edges: "~" is escaped and "*" is
  // not.
  EXPECT_EQ(form_encode("a/b?c=d&e~*"), "a%2Fb%3Fc%3Dd%26e%7E*");
  auto u = parse("https://id.example/oauth/authorize?prompt=login");
  ASSERT_TRUE(u);
  u->append_query_pairs({{"scope", "a b"}, {"redirect_uri", "http://127.0.0.1:5/cb"}});
  EXPECT_EQ(u->href(),
            "https://id.example/oauth/authorize?prompt=login&scope=a+b&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb");
  auto bare = parse("https://id.example/x");
  // Without a query the first pair is introduced by "?", whereas above it was joined to the
  // existing query by "&".
  bare->append_query_pairs({{"k", "v"}});
  EXPECT_EQ(bare->href(), "https://id.example/x?k=v");
}

}  // namespace
}  // namespace velquin::url

namespace velquin::url {
namespace {

TEST(Url, CodeIsTakenOverTlsOrFromThisComputerOnly) {
  struct Case {
    const char* address;
    bool taken;
  } cases[] = {
      {"https://velquin.app/desktop/download/components/stable.json", true},
      {"HTTPS://nodejs.org/dist", true},
      {"http://127.0.0.1:8123/dist", true},
      {"http://localhost/dist", true},
      {"http://LOCALHOST:9/x", true},
      {"http://nodejs.org/dist", false},
      {"http://127.0.0.1.evil.example/dist", false},
      {"http://127.0.0.1@evil.example/dist", false},
      {"ftp://127.0.0.1/dist", false},
      {"file:///etc/passwd", false},
      {"nodejs.org/dist", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(https_or_loopback_http(c.address), c.taken) << c.address;
}

}  // namespace
}  // namespace velquin::url
