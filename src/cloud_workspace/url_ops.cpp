/*
 * Edits the path and query of parsed URLs. Replacing the whole path writes the URL out as text and
 * parses it again, while adding or dropping a segment and setting the query change the parsed
 * fields in place and so do their own percent-encoding.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

namespace {

std::string hex_escape(unsigned char b) { return fmt::format("%{:02X}", b); }

// The authority part of a serialised URL: "scheme:" and, with a host, "//user:pass@host:port".
std::string url_prefix(const url::Url& u) {
  std::string out = u.scheme + ":";
  if (!u.host) return out;
  out += "//";
  if (!u.username.empty() || !u.password.empty()) {
    out += u.username;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  out += *u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

}  // namespace

Result<url::Url> set_url_path(const url::Url& u, std::string_view path) {
  if (u.opaque_path) return u;
  // The path is parsed inside a whole URL, so the characters that would end it there, and the
  // blanks that the parser trims at the ends, are escaped first; tabs and line breaks go.
  std::string text;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#' || b <= 0x20) text += hex_escape(b);
    else text += c;
  }
  std::string href = url_prefix(u);
  // Without a host, "//a" would be read back as a host named "a", so "x:" with that path is
  // written "x:/.//a".
  if (!u.host && text.starts_with("//")) href += "/.";
  if (u.special() && !text.starts_with('/') && !text.starts_with('\\')) href += "/";
  href += text;
  if (u.query) href += "?" + *u.query;
  if (u.fragment) href += "#" + *u.fragment;
  return url::parse(href);
}

bool can_be_base(const url::Url& u) { return !u.opaque_path && !u.segments.empty(); }

void append_segment(url::Url& u, std::string_view segment) {
  if (segment == "." || segment == "..") return;
  std::string enc;
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // "%" and "/" are escaped too, so the text stays one literal segment: "a/b%20" becomes
    // "a%2Fb%2520".
    bool escape = b < 0x21 || b > 0x7E || std::string_view(" \"#<>?`{}/%").find(c) != std::string_view::npos ||
                  (c == '\\' && u.special());
    enc += escape ? hex_escape(b) : std::string(1, c);
  }
  // A lone empty segment is the root path, so "a" takes its place and gives "/a" rather than
  // "//a".
  if (u.segments.size() == 1 && u.segments[0].empty()) u.segments[0] = enc;
  else u.segments.push_back(enc);
}

// Drops one trailing slash: segments "a" and "" become "a". The lone empty segment of a root path
// stays.
void pop_if_empty(url::Url& u) {
  if (u.segments.size() > 1 && u.segments.back().empty()) u.segments.pop_back();
}

void set_url_query(url::Url& u, std::string_view query) {
  std::string enc;
  for (char c : query) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Unlike in a segment, "%" passes, so a query that is already encoded is not encoded twice.
    bool escape = b < 0x21 || b > 0x7E || std::string_view("\"#<>").find(c) != std::string_view::npos ||
                  (c == '\'' && u.special());
    enc += escape ? hex_escape(b) : std::string(1, c);
  }
  u.query = enc;
}

std::optional<std::string> given_query(const std::optional<std::string>& query) {
  if (!query || account::is_blank(*query)) return std::nullopt;
  std::size_t start = query->find_first_not_of('?');
  return start == std::string::npos ? std::string() : query->substr(start);
}

}  // namespace velquin::cloud_workspace
