/*
 * Tests which addresses a fetch may go to, from a single IP up to a whole URL. Parsing a URL
 * checks its length, scheme, login part and host, and returns the serialised form. A literal host
 * is judged directly, while a name goes through the policy's resolver and its answers are judged
 * instead. The tests replace that resolver, so no case here depends on a real name lookup.
 */
#include <gtest/gtest.h>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

// Built as a string so that it can sit in the case table beside the other error texts and be
// compared with messages.
const std::string kRefused(kRefusedAddress);

TEST(AddressCheck, PublicAndRefusedAddresses) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},        {"0.1.2.3", false},         {"10.0.0.1", false},
      {"100.64.0.1", false},      {"100.128.0.1", true},    {"127.0.0.1", false},       {"169.254.1.1", false},
      {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},      {"192.0.0.8", false},
      {"192.0.2.1", false},       {"192.88.99.1", false},   {"192.168.1.1", false},     {"198.18.0.1", false},
      {"198.19.255.1", false},    {"198.20.0.1", true},     {"198.51.100.7", false},    {"203.0.113.9", false},
      {"223.255.255.255", true},  {"224.0.0.1", false},     {"255.255.255.255", false},
      {"::1", false},             {"::", false},            {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"2001:db8::1", false},     {"fe80::1", false},       {"fc00::1", false},         {"ff02::1", false},
      {"2002::1", false},         {"2001:1ff::1", false},   {"2001:200::1", true},      {"2a00:1450::1", true},
      {"3fff:fff::1", false},     {"3fff:1000::1", true},   {"4000::1", false},         {"64:ff9b::1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(is_public_address(*ip), c.is_public);
  }
}

// Literal hosts need no lookup, so these run without a resolver.
TEST(AddressCheck, ParseFetchUrlRefusals) {
  AddressPolicy no_lookup;
  // Any call fails the test, even where the URL would be refused anyway. Names such as
  // printer.local must therefore be turned down before a lookup.
  no_lookup.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
    ADD_FAILURE() << "looked up " << host;
    return fail("no lookup in this test");
  };
  struct Case {
    std::string url;
    std::string want;  // the serialisation, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"http://8.8.8.8/a#frag", "http://8.8.8.8/a", true},
      {"HTTPS://8.8.8.8:443/x?q=1", "https://8.8.8.8/x?q=1", true},
      {"http://[2a00:1450::1]:8080/", "http://[2a00:1450::1]:8080/", true},
      {"http://:@8.8.8.8/", "http://8.8.8.8/", true},
      {"ftp://8.8.8.8/", "открываются только адреса http и https", false},
      {"http://user@8.8.8.8/", "адрес с логином или паролем не открывается", false},
      {"http://:secret@8.8.8.8/", "адрес с логином или паролем не открывается", false},
      {"http://LOCALHOST./", kRefused, false},
      {"http://printer.local/", kRefused, false},
      {"http://metadata.google.internal/", kRefused, false},
      {"http://app.localhost/", kRefused, false},
      {"http://.../", kRefused, false},
      {"http://127.1/", kRefused, false},
      {"http://0x7f.1/", kRefused, false},
      {"http://2130706433/", kRefused, false},
      {"http://0177.0.0.1/", kRefused, false},
      {"http://%31%32%37.0.0.1/", kRefused, false},
      {"http://[::ffff:10.0.0.1]/", kRefused, false},
      {"http://[::ffff:7f00:1]/", kRefused, false},
      {"http://[2001:db8::1]/", kRefused, false},
      {"http://[fe80::1]/", kRefused, false},
      {"http://[::]/", kRefused, false},
      {"http://0/", kRefused, false},
      {"http://169.254.169.254/latest/meta-data", kRefused, false},
      {"http://ｌｏｃａｌｈｏｓｔ/", kRefused, false},
      {"not a url", "неверный адрес", false},
      {"/relative", "неверный адрес", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_fetch_url(c.url, no_lookup);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(AddressCheck, LengthLimitIsCheckedBeforeParsing) {
  std::string head = "http://8.8.8.8/";
  // The head has 15 characters, so 4081 letters bring the URL to exactly 4096, the longest that is
  // accepted.
  std::string exact = head + std::string(4096 - head.size(), 'a');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(parse_fetch_url(exact));
  auto longer = parse_fetch_url(exact + "a");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "слишком длинный адрес");
  // The text is not trimmed before the length test.
  EXPECT_FALSE(parse_fetch_url(" " + exact));
}

// Makes a resolver that gives the same answer for every host and port. If asked is set, it
// receives the host of the latest call and must outlive the resolver.
Resolver answers(std::vector<std::string> ips, std::string* asked = nullptr) {
  return [ips = std::move(ips), asked](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
    if (asked) *asked = host;
    std::vector<IpAddress> out;
    // The parse result is used unchecked, so callers must pass valid IP literals.
    for (const auto& ip : ips) out.push_back(*IpAddress::parse(ip));
    return out;
  };
}

TEST(AddressCheck, NameLookupResults) {
  // Calls the address check directly on a parsed URL, so only the resolver's answer varies between
  // the cases.
  auto check = [](Resolver r, const char* u = "https://example.test:8443/") {
    AddressPolicy p;
    p.resolve = std::move(r);
    return check_fetch_host_addresses(*url::parse(u), p);
  };
  // One private address among the answers refuses the whole host, even though the other is public.
  auto mixed = check(answers({"8.8.8.8", "10.0.0.1"}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, kRefused);

  // The repeated address is dropped and the first-seen order is kept. The port comes from the URL,
  // not from the resolver.
  auto doubled = check(answers({"8.8.8.8", "2a00:1450::1", "8.8.8.8"}));
  ASSERT_TRUE(doubled);
  ASSERT_EQ(doubled->size(), 2u);
  EXPECT_EQ((*doubled)[0].ip.text(), "8.8.8.8");
  EXPECT_EQ((*doubled)[0].port, 8443);
  EXPECT_EQ((*doubled)[1].ip.text(), "2a00:1450::1");

  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(fmt::format("8.8.{}.{}", i / 200, i % 200));
  EXPECT_TRUE(check(answers({many.begin(), many.begin() + 64})));
  auto too_many = check(answers(many));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "хост вернул слишком много адресов");

  auto none = check(answers({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "хост не имеет доступных адресов");

  // A failed lookup is told apart from an empty answer: its message names the host and keeps the
  // resolver's own reason.
  auto unknown = check([](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
    return fail("Name or service not known");
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "не удалось найти example.test: Name or service not known");
}

TEST(AddressCheck, InternationalNamesAreLookedUpInTheirAsciiForm) {
  std::string asked;
  AddressPolicy p;
  p.resolve = answers({"8.8.8.8"}, &asked);
  auto got = parse_fetch_url("https://пример.рф/путь", p);
  ASSERT_TRUE(got) << got.error().message;
  // The resolver sees the Punycode form, and the returned URL carries that same host, with its
  // path percent-encoded as UTF-8.
  EXPECT_EQ(asked, "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(*got, "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C");
  // Full-width letters map to ASCII before the local-name test.
  EXPECT_EQ(parse_fetch_url("http://ＬＯＣＡＬＨＯＳＴ./", p).error().message, kRefused);
}

}  // namespace
}  // namespace velquin::agent_tools
