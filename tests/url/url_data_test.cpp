// Every case of the shared URL parsing and ToASCII data, read from tests/url/data.
#include <gtest/gtest.h>

#include "url/url.h"
#include "support/test_paths.h"

namespace velquin::url {
namespace {

unsigned hex4(std::string_view text, std::size_t at) {
  return at + 4 <= text.size() ? static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16)) : 0;
}

// The data holds lone UTF-16 surrogates ("\uD800"), which a page's URL sees as U+FFFD and which
// the JSON reader refuses; they are read as U+FFFD.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool escape_u = text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u';
    if (!escape_u) {
      out += text[i];
      if (text[i] == '\\' && i + 1 < text.size()) out += text[++i];
      continue;
    }
    unsigned v = hex4(text, i + 2);
    bool high = v >= 0xD800 && v <= 0xDBFF;
    bool paired = high && text.substr(i + 6, 2) == "\\u" && hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
    if (paired) {
      out += text.substr(i, 12);
      i += 11;
    } else {
      out += v >= 0xD800 && v <= 0xDFFF ? std::string("\\uFFFD") : std::string(text.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

Json load(std::string_view name) {
  auto text = read_file(fs::path(VELQUIN_SOURCE_DIR) / "tests/url/data" / name);
  if (!text) return nullptr;
  return Json::parse(replace_lone_surrogates(*text), nullptr, false);
}

std::string port_text(const Url& u) { return u.port ? std::to_string(*u.port) : ""; }
std::string host_with_port(const Url& u) {
  std::string host = u.host.value_or("");
  return u.port ? host + ":" + port_text(u) : host;
}
std::string prefixed(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : "";
}

// The members a case states, as the URL's accessors give them.
void expect_members(const Url& u, const Json& c) {
  const std::pair<const char*, std::string> got[] = {
      {"href", u.href()},
      {"protocol", u.scheme + ":"},
      {"username", u.username},
      {"password", u.password},
      {"host", host_with_port(u)},
      {"hostname", u.host.value_or("")},
      {"port", port_text(u)},
      {"pathname", u.pathname()},
      {"search", prefixed('?', u.query)},
      {"hash", prefixed('#', u.fragment)},
      {"origin", u.origin()},
  };
  for (const auto& [key, value] : got) {
    if (c.contains(key)) {
      EXPECT_EQ(value, c[key].get<std::string>()) << key;
    }
  }
}

Result<Url> parse_case(const Json& c) {
  std::string input = c["input"].get<std::string>();
  if (!c.contains("base") || c["base"].is_null()) return parse(input);
  auto base = parse(c["base"].get<std::string>());
  if (!base) return fail("the base does not parse: " + base.error().message);
  return parse(input, *base);
}

TEST(UrlData, ParsesEveryCase) {
  Json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array()) << "tests/url/data/urltestdata.json is missing or broken";
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // a comment
    SCOPED_TRACE(::testing::Message() << "input " << c["input"] << " base " << c.value("base", Json(nullptr)));
    auto u = parse_case(c);
    if (c.value("failure", false)) {
      EXPECT_FALSE(u) << u->href();
      continue;
    }
    ASSERT_TRUE(u) << u.error().message;
    expect_members(*u, c);
  }
}

// A domain is read as the host of an https URL and, as a URL's host, must give the stated form.
TEST(UrlData, DomainsToAscii) {
  Json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array()) << "tests/url/data/toascii.json is missing or broken";
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    std::string input = c["input"].get<std::string>();
    SCOPED_TRACE(input);
    auto u = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(u) << u->href();
      continue;
    }
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->host.value_or(""), c["output"].get<std::string>());
    EXPECT_EQ(u->pathname(), "/x");
  }
}

}  // namespace
}  // namespace velquin::url
