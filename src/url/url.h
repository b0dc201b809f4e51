// URLs as browsers read them (the WHATWG URL standard): parsing with normalisation, relative
// references against a base, serialisation, origins, and application/x-www-form-urlencoded
// query pairs. An internationalised domain name becomes its ASCII (punycode) form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"

namespace velquin::url {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
  bool opaque_path = false;
  std::string opaque;  // the path of a URL like "mailto:x"
  std::vector<std::string> segments;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string href() const;
  std::string pathname() const;
  // "scheme://host[:port]" for http(s)/ws(s)/ftp; "null" for the others.
  std::string origin() const;
  // Query pairs as a form decodes them; a repeated name appears once per occurrence.
  Pairs query_pairs() const;
  // Adds pairs after the query's present text, form-encoded, joined by "&".
  void append_query_pairs(const Pairs& pairs);
};

// The error text names what is wrong, never the URL (it may carry a secret).
Result<Url> parse(std::string_view input);
// A reference (absolute or relative) resolved against `base`.
Result<Url> parse(std::string_view input, const Url& base);

std::optional<std::uint16_t> default_port(std::string_view scheme);
// https anywhere, or http on the loopback host ("127.0.0.1" or "localhost"): where the app takes
// code and checksums from, so that nothing between it and the publisher can change them.
bool https_or_loopback_http(const Url& url);
bool https_or_loopback_http(std::string_view address);

// application/x-www-form-urlencoded: "+" is a space, escapes decoded, invalid UTF-8 replaced.
Pairs parse_form(std::string_view text);
std::string form_encode(std::string_view text);
std::string form_serialize(const Pairs& pairs);
// Decodes %XX escapes; other bytes are kept.
std::string percent_decode(std::string_view text);

}  // namespace velquin::url
