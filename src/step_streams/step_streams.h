// A model step's stream held by the core: the page's step request goes out from here under the
// step's attempt, and its answer is kept as it arrives, so that the page that takes the run back
// (after a reload, a closed tab, a crashed renderer) reads it from its start instead of asking the
// model again. Beside it, the words of each step the page has shown, kept on disk so that they
// outlive the page and the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/agent_tools.h"
#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::step_streams {

using Clock = std::chrono::steady_clock;

struct StepStreamSettings {
  std::chrono::milliseconds connect_timeout{20000};
  // A provider that sends nothing for this long, head or body, is cut.
  std::chrono::milliseconds idle_timeout{900000};
  // A stream nobody has read for this long is dropped; a live one is cut.
  std::chrono::milliseconds unread_hold{300000};
  // The same once a reader has had it to its end (another one may still be reading it).
  std::chrono::milliseconds drained_hold{10000};
  // A read with nothing new answers after this, and the page reads again.
  std::chrono::milliseconds read_wait{20000};
  std::size_t max_streams = 16;
  std::size_t max_request_body = std::size_t{32} << 20;
  // As much as the page reads of one step's answer.
  std::size_t max_stream_bytes = std::size_t{32} << 20;
  std::size_t max_held_bytes = std::size_t{256} << 20;
  std::size_t max_read_bytes = std::size_t{1} << 20;
  // PEM certificates trusted beside the system roots (tests' own CA).
  std::string extra_root_pem;
  // Looks up a plain-http host, which must be this machine or its private network.
  agent_tools::Resolver resolve = agent_tools::system_resolve;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// One model step's request as the page would send it, and the attempt it is made under.
struct StepRequest {
  std::string run_id;
  std::string work_id;
  std::string attempt_id;
  // The page's name for the step's place in its run: a step taken back there is the same step.
  std::string step;
  // A first attempt may read a stream held for the same step; a retried one asks anew.
  bool attach = false;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

// The request that goes out, or why it may not: only https, or plain http within this machine and
// its private network, and only to a model endpoint, as the page itself may.
Result<HttpRequest> outgoing_request(const StepRequest& step, const StepStreamSettings& settings);

struct StepOpen {
  std::string stream_id;
  // An earlier attempt's stream of the same step, read from its start.
  bool attached = false;
};

struct StepRead {
  // Once the answer's head is in: its status and the headers the page reads.
  std::optional<int> status;
  std::vector<HttpHeader> headers;
  std::string data;
  std::uint64_t next = 0;
  bool done = false;
  // The stream ended without its whole answer: "provider_unavailable" (no answer at all),
  // "inference_timeout", "incomplete_stream" or "response_limit".
  std::optional<std::string> error;
};

class HeldStreams {
 public:
  explicit HeldStreams(StepStreamSettings settings = {});
  // Cuts every stream still held.
  ~HeldStreams();
  HeldStreams(const HeldStreams&) = delete;
  HeldStreams& operator=(const HeldStreams&) = delete;

  Result<StepOpen> open(StepRequest request);
  // The answer from `offset` on, waiting for more when there is none yet. `head_seen`: the reader
  // has the status already, so a head alone does not end the wait.
  Result<StepRead> read(std::string_view stream_id, std::uint64_t offset, bool head_seen);
  // Stops the stream for every reader and forgets it.
  void cancel(std::string_view stream_id);
  std::size_t held() const;
  // Drops what nobody has read for a while now (the streams' own threads look about once a second).
  void sweep();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The words a step has shown, by run: one file each, replaced as the step goes on.
class StepWords {
 public:
  explicit StepWords(fs::path dir, std::size_t max_runs = 256);
  // `parts`: [{type "reasoning"|"text", text}]; none (an empty list) forgets the run's words.
  Status keep(std::string_view account, std::string_view run_id, std::string_view work_id, const Json& parts);
  // {runId: {workId, parts}} for the runs that have words kept.
  Result<Json> read(std::string_view account, const std::vector<std::string>& run_ids) const;

 private:
  fs::path file_of(std::string_view account, std::string_view run_id) const;
  void prune();
  fs::path dir_;
  std::size_t max_runs_;
  std::mutex write_mu_;
};

// Sends one kernel command of the calling page's to the kernel, as the page's own kernel request would.
using KernelRequest = std::function<Result<Json>(commands::Call& call, Json command)>;

// `admit`: where an attempt's BeginAttempt, carried by its first request, goes; none: a request that
// carries one is refused.
void register_step_stream_commands(commands::CommandTable& table, std::shared_ptr<HeldStreams> streams,
                                   std::shared_ptr<StepWords> words, KernelRequest admit = nullptr);
// Over the application's data folder.
void register_step_stream_commands(commands::CommandTable& table, KernelRequest admit);

}  // namespace velquin::step_streams
