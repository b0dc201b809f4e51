// The relay proxy: a loopback address under which the OpenAI-compatible providers the user
// configured are reached. Requests go out as they came (with three of the caller's headers),
// replies come back as they arrive, and every exchange leaves two lines in relay-proxy.log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::relay_proxy {

// ---------------------------------------------------------------------------------------------
// The usage log

std::optional<std::pair<std::string, std::string>> relay_run_headers(const std::vector<HttpHeader>& headers);
std::optional<std::string> relay_token_text(std::string_view text);
std::string relay_route_kind(std::string_view rest);
std::uint64_t relay_now_ms();

// relay-proxy.log in one folder, moved aside once to relay-proxy.log.1 past 2 MiB.
class RelayUsageLog {
 public:
  explicit RelayUsageLog(fs::path dir) : dir_(std::move(dir)) {}
  ~RelayUsageLog();
  RelayUsageLog(const RelayUsageLog&) = delete;
  RelayUsageLog& operator=(const RelayUsageLog&) = delete;
  // One compact JSON line; every failure is silent.
  void append_relay_log(const Json& record);
  // The transport id's sequence number: unique for the life of the log object.
  std::uint64_t next_sequence() { return sequence_.fetch_add(1); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  // The open log, -1 until the first line.
  Guarded<int> file_{std::in_place, -1};
  std::atomic<std::uint64_t> sequence_{0};
};

// What the relay sees of one reply body: bytes, server-sent events, usage.
class StreamObserver {
 public:
  void observe(std::string_view chunk);
  std::uint64_t bytes() const { return bytes_; }
  // "sse_events", "saw_done", "finish_reason", "provider_request_id", "usage_seen", "usage".
  void add_to(Json& record) const;

 private:
  void line(std::string_view raw);
  std::string buffer_;
  std::uint64_t bytes_ = 0;
  std::uint64_t events_ = 0;
  bool done_ = false;
  std::optional<std::string> finish_;
  std::optional<std::string> request_id_;
  bool usage_seen_ = false;
  std::optional<Json> usage_;
};

// One exchange's record, written as "started" and then "finished".
class RelayExchange {
 public:
  RelayExchange(RelayUsageLog& log, std::string_view method, const std::vector<HttpHeader>& headers,
                std::string_view body, std::string_view route_id, std::string_view rest, std::string_view provider_base);
  void failed_send(bool timed_out);
  void reply_head(int status, const std::vector<HttpHeader>& headers);
  void chunk(std::string_view data) { observer_.observe(data); }
  void end(std::string_view ended);

 private:
  std::uint64_t elapsed_ms() const;
  RelayUsageLog* log_;
  Json record_;
  std::chrono::steady_clock::time_point start_;
  StreamObserver observer_;
};

// ---------------------------------------------------------------------------------------------
// The proxy

struct RelaySettings {
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds request_timeout{600000};
  // A request must be in whole within this time, and the bodies held at once stay below the bound.
  std::chrono::milliseconds request_deadline{60000};
  std::size_t max_buffered_bodies = std::size_t{256} << 20;
  fs::path log_dir;
  std::string extra_root_pem;
};

// The log next to the other logs of the application, where the run diagnostics read it.
RelaySettings default_relay_settings();

std::pair<std::string, std::string> relay_api_version_segment(std::string_view address);
std::string relay_provider_id(std::string_view address);

class RelayProxy {
 public:
  explicit RelayProxy(RelaySettings settings);
  ~RelayProxy();
  RelayProxy(const RelayProxy&) = delete;
  RelayProxy& operator=(const RelayProxy&) = delete;

  // Registers the provider's https address and gives its relay URL, starting the relay once.
  Result<std::string> relay_proxy_url(std::string_view upstream);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

void register_relay_proxy_commands(commands::CommandTable& table);
void register_relay_proxy_commands(commands::CommandTable& table, std::shared_ptr<RelayProxy> proxy);

}  // namespace velquin::relay_proxy
