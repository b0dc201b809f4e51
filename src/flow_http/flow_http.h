// The HTTP steps of the front end's scenarios: one request each, bounded and decoded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent_tools/agent_tools.h"
#include "base/base.h"

namespace velquin::commands {
class CommandTable;
}

namespace velquin::flow_http {

inline constexpr std::size_t kMaxBodyBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;

struct FlowHttpStep {
  std::string method;
  std::string url;
  std::optional<Json> headers = std::nullopt;  // name to JSON value
  std::optional<std::string> body = std::nullopt;
  std::optional<std::uint64_t> timeout_secs = std::nullopt;
  std::optional<bool> follow_redirects = std::nullopt;
};

// The reply object, or the user's error text. The target is checked by `policy` on every hop.
Result<Json> run_flow_http_step(const FlowHttpStep& step, const agent_tools::AddressPolicy& policy = {});
// The user's text for a failed exchange.
std::string flow_http_connect_error(const Error& client_error);
// The limit a step gets: absent 60 s, clamped to 1..600 s.
std::chrono::seconds flow_http_time_limit(std::optional<std::uint64_t> timeout_secs);

void register_flow_http_commands(commands::CommandTable& table);

}  // namespace velquin::flow_http
