/*
 * Decides which URLs and IP addresses a page fetch may reach. A URL goes through a check of its
 * form first, which needs no lookup, and then its host is read as a literal address or resolved,
 * with every resulting address put to the policy. One refused address refuses the whole host. The
 * approved addresses are returned with their port, and a caller must connect to those, because a
 * second lookup of the name could give different ones. A separate pair of functions answers the
 * opposite question, whether a host lies on this machine or its private network.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

constexpr std::size_t kMaxUrlBytes = 4096;
// Bounds the answer of a resolver, and with it the quadratic duplicate search in
// check_fetch_host_addresses.
constexpr std::size_t kMaxAddresses = 64;

// An IPv4 block: its first address and the length of its prefix in bits.
struct Range {
  std::uint8_t a, b, c, d;
  int bits;
};

constexpr Range kRefusedV4[] = {
    {0, 0, 0, 0, 8},       {10, 0, 0, 0, 8},     {100, 64, 0, 0, 10},  {127, 0, 0, 0, 8},
    {169, 254, 0, 0, 16},  {172, 16, 0, 0, 12},  {192, 0, 0, 0, 24},   {192, 0, 2, 0, 24},
    {192, 88, 99, 0, 24},  {192, 168, 0, 0, 16}, {198, 18, 0, 0, 15},  {198, 51, 100, 0, 24},
    {203, 0, 113, 0, 24},  {224, 0, 0, 0, 3},
};

std::uint32_t v4_value(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool is_public_v4(const std::uint8_t* b) {
  std::uint32_t v = v4_value(b);
  for (const Range& r : kRefusedV4) {
    std::uint32_t base = v4_value(std::array<std::uint8_t, 4>{r.a, r.b, r.c, r.d}.data());
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((v & mask) == (base & mask)) return false;
  }
  return true;
}

// Recognises ::ffff:a.b.c.d, an IPv4 address in IPv6 form: ten zero bytes, then two of 0xff.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Works from an allowed block, with exceptions, where the IPv4 check lists what is refused. An
// IPv6 address outside 2000::/3 is therefore refused without being named, ::1, fc00::/7 and
// fe80::/10 among them.
bool is_public_v6(const std::array<std::uint8_t, 16>& b) {
  if (is_v4_mapped(b)) return is_public_v4(b.data() + 12);
  unsigned g0 = (unsigned{b[0]} << 8) | b[1];
  unsigned g1 = (unsigned{b[2]} << 8) | b[3];
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  // Exceptions inside the allowed block: 2002::/16, which embeds IPv4 addresses, then 2001::/23,
  // and the documentation blocks 2001:db8::/32 and 3fff::/20.
  if (g0 == 0x2002) return false;
  if (g0 == 0x2001 && g1 < 0x0200) return false;
  if (g0 == 0x2001 && g1 == 0x0db8) return false;
  if (g0 == 0x3fff && g1 < 0x1000) return false;
  return true;
}

// The host of a parsed URL as an address, brackets of an IPv6 literal removed.
std::optional<IpAddress> host_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return IpAddress::parse(host.substr(1, host.size() - 2));
  return IpAddress::parse(host);
}

// The form in which names are compared. Trailing dots mark a fully qualified name and do not
// change the host, so "LOCALHOST." becomes "localhost".
std::string host_name_key(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return to_lower_ascii(host);
}

// Refuses local names by their spelling, before any lookup. A host made of dots alone has an empty
// key and is refused as well.
bool refused_host_name(std::string_view host) {
  std::string name = host_name_key(host);
  return name.empty() || name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
         name.ends_with(".internal");
}

}  // namespace

// Tries IPv4 first, then IPv6, both in the strict forms of inet_pton, so a short form such as
// "127.1" is not an address. Bytes past the fourth stay zero for IPv4, which the defaulted
// comparison relies on.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The copy supplies the terminating zero that inet_pton needs and a string_view does not
  // promise.
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_public_address(const IpAddress& ip) { return ip.v6 ? is_public_v6(ip.bytes) : is_public_v4(ip.bytes.data()); }

bool is_local_network_address(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  // A mapped address is unpacked and judged by the IPv4 rules. The copy has v6 unset, so the
  // recursion goes one level deep.
  if (is_v4_mapped(b)) {
    IpAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return is_local_network_address(v4);
  }
  bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  // Accepts ::1, fc00::/7 (first byte fc or fd) and fe80::/10 (fe80 to febf).
  return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The scheme is not checked here; that is left to the caller. A lookup that gives one private and
// one public address yields none, so a caller cannot be led outside by a mixed answer.
std::optional<std::vector<IpAddress>> local_network_addresses(const url::Url& u, const Resolver& resolve) {
  if (!u.host || u.host->empty()) return std::nullopt;
  // Answered without the resolver, so the result does not depend on how the system maps the name.
  // Both families are given because a local server may listen on just one.
  if (host_name_key(*u.host) == "localhost") return std::vector{*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")};
  std::vector<IpAddress> found;
  if (auto literal = host_address(*u.host)) {
    found.push_back(*literal);
  } else {
    auto looked_up = resolve(*u.host, u.port.value_or(url::default_port(u.scheme).value_or(0)));
    if (!looked_up || looked_up->empty()) return std::nullopt;
    found = std::move(*looked_up);
  }
  for (const auto& ip : found)
    if (!is_local_network_address(ip)) return std::nullopt;
  return found;
}

// Blocks until the system resolver answers. The addresses keep the resolver's order, and the
// result can be empty if it holds no IPv4 or IPv6 entry.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // errno carries the reason only for EAI_SYSTEM; other codes have texts of their own.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  return out;
}

Status check_fetch_url_form(const url::Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return fail("открываются только адреса http и https");
  if (!u.username.empty() || !u.password.empty()) return fail("адрес с логином или паролем не открывается");
  if (!u.host || u.host->empty()) return fail("в адресе нет хоста");
  if (refused_host_name(*u.host)) return fail(Error(std::string(kFetchRefused), std::string(kRefusedAddress)));
  return {};
}

Result<std::vector<SocketAddress>> check_fetch_host_addresses(const url::Url& u, const AddressPolicy& policy) {
  // The code below dereferences the host, which this check has shown to be present.
  VQ_TRY_STATUS(check_fetch_url_form(u));
  std::uint16_t port = u.port.value_or(url::default_port(u.scheme).value_or(0));
  std::vector<IpAddress> found;
  if (auto literal = host_address(*u.host)) {
    found.push_back(*literal);
  } else {
    auto looked_up = policy.resolve(*u.host, port);
    if (!looked_up)
      return fail(Error(std::string(kFetchConnect), fmt::format("не удалось найти {}: {}", *u.host, looked_up.error().message)));
    found = std::move(*looked_up);
  }
  if (found.empty()) return fail("хост не имеет доступных адресов");
  if (found.size() > kMaxAddresses) return fail("хост вернул слишком много адресов");
  std::vector<SocketAddress> out;
  for (const IpAddress& ip : found) {
    // Fails at the first refused address instead of dropping it, so a host with both public and
    // private addresses is not opened at all.
    if (!policy.allow(ip)) return fail(Error(std::string(kFetchRefused), std::string(kRefusedAddress)));
    SocketAddress sa{ip, port};
    if (std::find(out.begin(), out.end(), sa) == out.end()) out.push_back(sa);
  }
  return out;
}

// The addresses found are not handed back, so whoever fetches the returned URL has to run the host
// check again and use its result.
Result<std::string> parse_fetch_url(std::string_view text, const AddressPolicy& policy) {
  if (text.size() > kMaxUrlBytes) return fail("слишком длинный адрес");
  auto parsed = url::parse(text);
  if (!parsed) return fail("неверный адрес");
  parsed->fragment.reset();
  VQ_TRY_STATUS(check_fetch_host_addresses(*parsed, policy));
  return parsed->href();
}

}  // namespace velquin::agent_tools
