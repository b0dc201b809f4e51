#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> new_launch_secret() {
  auto bytes = VQ_TRY(random_bytes(32));
  return hex_encode(bytes);
}

std::string launch_proof(std::string_view secret, std::string_view challenge) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), out, &size);
  return hex_encode(std::span<const std::uint8_t>(out, size));
}

std::optional<HealthAnswer> health_probe(std::string_view base, std::chrono::milliseconds limit,
                                         const std::optional<std::string>& secret) {
  auto challenge = new_launch_secret();
  if (!challenge) return std::nullopt;
  HttpClient client(HttpClientOptions{limit, limit});
  HttpRequest request;
  request.url = without_trailing_slashes(base) + "/health";
  request.headers.push_back({std::string(kChallengeHeader), *challenge});
  auto reply = client.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto body = parse_json(reply->body);
  if (!body) return std::nullopt;
  HealthAnswer answer{std::move(*body), false};
  if (secret) {
    std::string expected = launch_proof(*secret, *challenge);
    for (const auto& given : reply->header_values(kProofHeader))
      if (same_text(trim(given), expected)) answer.proven = true;
  }
  return answer;
}

Json reported_health(const std::optional<HealthAnswer>& answer) {
  if (!answer || !answer->proven) return nullptr;
  Json body = answer->body;
  if (body.is_object()) body.erase("token");
  return body;
}

}  // namespace velquin::local_mcp
