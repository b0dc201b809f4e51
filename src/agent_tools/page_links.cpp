/*
 * Turns an href found in a page into an absolute http or https URL, or drops it. resolve_link_href
 * resolves the link first and runs the host, login and query checks on the result, so relative
 * links are judged by where they lead.
 */
#include <algorithm>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

constexpr std::size_t kMaxLinkBytes = 4096;

const char* const kSecretParts[] = {"token", "secret", "password", "signature", "credential", "authorization"};
const char* const kSecretNames[] = {"key", "sig", "auth", "apikey", "api_key", "api-key"};

// Trailing dots go first, so "LOCALHOST." is matched like "localhost"; "mylocalhost" does not
// match.
bool local_host_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name = to_lower_ascii(host);
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
}

// A host that is not an IP literal passes here, as no name is looked up.
bool refused_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = IpAddress::parse(host);
  return ip && !is_public_address(*ip);
}

}  // namespace

// Judges names, not values: "access_token" matches by containing "token", while "key" must match
// whole, so "keyword" passes.
bool query_has_secret_param(const std::optional<std::string>& query) {
  if (!query) return false;
  for (const auto& [raw_name, value] : url::parse_form(*query)) {
    std::string name = to_lower_ascii(raw_name);
    for (const char* part : kSecretParts)
      if (name.find(part) != std::string::npos) return true;
    for (const char* exact : kSecretNames)
      if (name == exact) return true;
  }
  return false;
}

std::optional<std::string> resolve_link_href(const url::Url& base, std::string_view href) {
  std::string text = trim(href);
  if (text.empty() || text.starts_with("#")) return std::nullopt;
  auto resolved = url::parse(text, base);
  if (!resolved) return std::nullopt;
  if (resolved->scheme != "http" && resolved->scheme != "https") return std::nullopt;
  if (!resolved->username.empty() || !resolved->password.empty()) return std::nullopt;
  if (!resolved->host || resolved->host->empty()) return std::nullopt;
  if (local_host_name(*resolved->host) || refused_ip_literal(*resolved->host)) return std::nullopt;
  if (query_has_secret_param(resolved->query)) return std::nullopt;
  resolved->fragment.reset();
  std::string out = resolved->href();
  // An overlong link is dropped, since a cut one would lead elsewhere.
  if (out.size() > kMaxLinkBytes) return std::nullopt;
  return out;
}

}  // namespace velquin::agent_tools
