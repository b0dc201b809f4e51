// The GigaChat proxy: a loopback endpoint in the OpenAI chat completions dialect in front of
// GigaChat's API. Requests and replies are translated both ways (streams line by line), keys
// are exchanged for access tokens, rate limits are waited out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::giga_proxy {

// ---------------------------------------------------------------------------------------------
// Cleaning the assistant's text of model artefacts, also across the chunks of a stream.

struct GigaStreamState {
  std::string pending_tag;
  std::string prefix_text;
  bool prefix_done = false;
  std::string start_text;
  bool in_start = false;
};

std::string clean_giga_content(GigaStreamState& state, std::string_view text);
std::string flush_giga_content(GigaStreamState& state);
std::string strip_tool_call_tags(GigaStreamState& state, std::string_view text);
std::string giga_stream_text_buffer(GigaStreamState& state, std::string_view text);
std::string strip_start_markers(GigaStreamState& state, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Translation: OpenAI requests to GigaChat, GigaChat replies back.

Json translate_giga_request(Json request);
std::string giga_message_text(const Json* content);

Json giga_function_from_tool(const Json& function);
Json giga_schema_root(const Json* parameters);
Json normalize_giga_schema(const Json& schema);
std::vector<Json> giga_tools_load_examples(const Json& function);
std::optional<Json> giga_few_shot_from_line(std::string_view line);

std::string translate_giga_message(Json reply);
std::string translate_giga_stream_line(std::string_view line, std::uint64_t& counter, GigaStreamState& state);
void translate_giga_response(Json& reply, std::string_view member, std::uint64_t& counter, GigaStreamState& state);
Json unescape_giga_text(const Json& value);

// ---------------------------------------------------------------------------------------------
// The proxy

inline constexpr std::string_view kScopePers = "GIGACHAT_API_PERS";

// Addresses, limits and seams of one proxy. The defaults are GigaChat's own; tests point them
// at a stand-in and shorten the waits.
struct GigaSettings {
  std::string default_upstream;      // https, path "/api/v1"
  std::string alternative_upstream;  // https, path "/v1"
  std::string oauth_url;             // https, port 9443, path "/api/v2/oauth"
  // The root of the certificate authority that signs GigaChat's servers, beside the system's.
  std::string extra_root_pem;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds request_timeout{600000};
  std::uint64_t max_wait_seconds = 20;
  std::vector<std::uint64_t> waits{2, 4, 8};
  // A request must be in whole within this time, and the bodies held at once stay below the bound.
  std::chrono::milliseconds request_deadline{60000};
  std::size_t max_buffered_bodies = std::size_t{256} << 20;
  // How a wait after 429 is slept; tests record it instead.
  std::function<void(std::uint64_t seconds)> sleep;
  // The folder of giga-debug.log; the log is written only when it exists.
  fs::path debug_dir;
};

// GigaChat's addresses, each overridable by the environment (VELQUIN_GIGACHAT_API_URL,
// VELQUIN_GIGACHAT_ALT_API_URL, VELQUIN_GIGACHAT_OAUTH_URL, VELQUIN_GIGACHAT_CA_CERT).
GigaSettings default_giga_settings();

// Exchanges a caller's authorization key for an access token, cached per key and scope.
class GigaTokens {
 public:
  GigaTokens(const HttpClient& client, std::string oauth_url) : client_(&client), oauth_url_(std::move(oauth_url)) {}
  // The token, or the message the caller is answered 401 with.
  std::expected<std::string, std::string> giga_access_token(const std::string& key, const std::string& scope,
                                                            bool fresh);

  struct Entry {
    std::string token;
    std::uint64_t expires_at = 0;
  };
  Guarded<std::map<std::pair<std::string, std::string>, Entry>>& cache() { return cache_; }

 private:
  const HttpClient* client_;
  std::string oauth_url_;
  Guarded<std::map<std::pair<std::string, std::string>, Entry>> cache_;
};

class GigaProxy {
 public:
  explicit GigaProxy(GigaSettings settings);
  ~GigaProxy();
  GigaProxy(const GigaProxy&) = delete;
  GigaProxy& operator=(const GigaProxy&) = delete;

  // Validates both, starts the one listener if it does not run yet, and gives
  // "http://127.0.0.1:PORT/SCOPE/v1" for the default upstream and
  // "http://127.0.0.1:PORT/u/ROUTE/SCOPE/v1" for any other, ROUTE naming that upstream.
  Result<std::string> start_giga_proxy(std::string_view upstream, std::string_view scope);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// `giga_proxy_url` asks the application's managed GigaProxy.
void register_giga_proxy_commands(commands::CommandTable& table);

}  // namespace velquin::giga_proxy
