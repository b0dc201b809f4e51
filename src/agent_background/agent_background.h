// The kernel's native requests: one task per request, the method router, the application's own
// tools and MCP tools for the kernel's runs, and model inference streamed from the configured
// providers. Project jobs are reached through `NativeJobs`, which the application fills.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_kernel/agent_kernel.h"
#include "agent_tools/agent_tools.h"
#include "base/base.h"
#include "mcp/mcp.h"

namespace velquin::agent_background {

inline constexpr std::size_t kMaxNativeCode = 64;
inline constexpr std::size_t kMaxStreamId = 128;
inline constexpr std::size_t kMaxRunHeader = 256;

// ---------------------------------------------------------------------------------------------
// What the application lends the transport

// One kernel connection's job store, reached through its operations. Each takes the request's
// whole payload and fails with its `job_…` code in Error::code. A member left empty answers
// "not_built".
struct NativeJobs {
  std::function<Result<Json>(const Json& payload)> list;
  std::function<Result<Json>(const Json& payload)> start;
  std::function<Result<Json>(const Json& payload)> status;
  std::function<Result<Json>(const Json& payload)> cancel;
  std::function<Result<Json>(const Json& payload)> output;
  std::function<Result<Json>(const Json& payload)> cancel_run;
  std::function<Result<Json>(const Json& payload)> increase_quota;
  // Run when the transport closes.
  std::function<void()> shutdown;
};
// Recovers the job store from the kernel's private folder when a kernel connection starts and
// gives its operations; its error text stops that start.
using NativeJobsOpener = std::function<Result<NativeJobs>(const fs::path& private_dir)>;

// A provider's key from the secure store: the secret, or none when nothing is stored. An error
// without a code means the store could not be opened (its text is passed on); an error with a
// code is any other read failure.
using ProviderKeyReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;
// Starts or reuses the GigaChat proxy for (upstream, scope): its base address.
using GigaProxyStart = std::function<Result<std::string>(std::string_view upstream, std::string_view scope)>;
// A web search for the kernel's `web_search` tool: (the tool's arguments) -> its value.
using WebSearch = std::function<Result<Json>(const Json& args)>;
// The browsers the browser worker can read pages with, as the worker lists them.
using WorkerBrowsers = std::function<Result<Json>()>;

// The application handle: absent in a kernel started without the application.
struct NativeApp {
  mcp::McpState* mcp = nullptr;
  agent_tools::PageCache* page_cache = nullptr;
  WebSearch web_search;
  WorkerBrowsers worker_browsers;
};

// Model endpoints the front end configured: a provider's key goes only to a binding the front end
// itself started a run with, never to one the kernel names on its own.
class ProviderBindings {
 public:
  // Remembers the binding of a kernel command that carries one (`request.binding`).
  void note_command(const Json& command);
  void note(std::string provider, std::string base_url, std::string source_url);
  bool known(std::string_view provider, std::string_view base_url, std::string_view source_url) const;

 private:
  struct Entry {
    std::string provider, base_url, source_url;
    bool operator==(const Entry&) const = default;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

// The folders each run may reach, as the front end started it: its project (Start's
// `binding.cwd`, checked again here) and the sources the person attached, then or with an answer.
// A native request names its run and a root; the root must be one of that run's, whatever the
// kernel says, and the folder read is the one held here.
class RunFolders {
 public:
  struct Source {
    enum class Kind { Folder, File, Either };
    std::string path;
    Kind kind = Kind::Either;
  };
  struct Run {
    std::string given;                  // `binding.cwd` as the front end sent it
    std::optional<fs::path> project;    // its canonical folder, when it may be a project
    std::vector<Source> sources;
  };

  // `store`: the file that keeps them across restarts, so that a resumed run keeps its folders;
  // empty: memory only. At most `capacity` runs are kept, the oldest forgotten first.
  explicit RunFolders(fs::path store = {}, std::size_t capacity = 1024);
  // Writes what is not in the file yet before it returns.
  ~RunFolders();
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;
  // A Start or Answer command the kernel answered with success, with the reply's value. The run's
  // folders hold at once; the file is written by a thread of its own, so the answer does not wait
  // for the disk.
  void note_answered(const Json& command, const Json& reply);
  // The run's project folder, when `root` names it.
  Result<fs::path> project_root(std::string_view run_id, std::string_view root) const;
  // A folder of the run for reading `path` in it: the project, an attached folder, or the folder
  // of an attached file when `path` is that file's name.
  Result<fs::path> readable_root(std::string_view run_id, std::string_view root, std::string_view path) const;

 private:
  void remember(std::string run_id, Run run);
  void save_soon();
  void write_changes();
  void save();
  std::optional<Run> find(std::string_view run_id) const;

  fs::path store_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, Run>> runs_;
  // The writer: one thread, started by the first change, that writes the newest list each time it
  // wakes, so an older list never lands over a newer one.
  std::mutex write_mu_;
  std::condition_variable write_wake_;
  bool unsaved_ = false;
  bool closing_ = false;
  std::thread writer_;
};

struct NativeSettings {
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds head_timeout{900000};
  std::chrono::milliseconds piece_timeout{600000};
  std::size_t max_streams = 8;
  // Native requests served at once besides the model streams' (which get three per stream: an
  // open, a read and a cancel); more wait their turn.
  std::size_t workers = 32;
  std::size_t max_request_body = 6 * 1024 * 1024;
  std::size_t max_piece = 4 * 1024 * 1024;
  std::size_t max_cancelled_ids = 4096;
  // How long the transport, when it is discarded, waits for requests still running.
  std::chrono::milliseconds drain_wait{5000};
  // PEM certificates trusted beside the system roots (tests' own CA).
  std::string extra_root_pem;
  // Checks a plain-http host: loopback and private networks only. Tests keep the default.
  agent_tools::Resolver resolve = agent_tools::system_resolve;
};

struct NativeEnvironment {
  std::optional<NativeApp> app;
  // Empty: every job request answers "not_built".
  NativeJobsOpener open_jobs;
  ProviderKeyReader provider_key;
  GigaProxyStart giga_proxy;
  std::shared_ptr<ProviderBindings> bindings = std::make_shared<ProviderBindings>();
  std::shared_ptr<RunFolders> run_folders = std::make_shared<RunFolders>();
  NativeSettings settings;
};

// ---------------------------------------------------------------------------------------------
// Replies

// Whether a failure with this code changed nothing.
bool native_no_effect(std::string_view code);
// The code as the kernel may see it: a code of at most 64 letters, digits and underscores, or
// "native_executor_error" for anything else (a message text is never sent).
std::string native_reply_code(const Error& error);
// The whole reply frame with its line feed.
std::string native_reply_frame(const Json& native_id, const Result<Json>& outcome);

// The value under `key`: a non-empty text, else "native_invalid_request".
Result<std::string> required_text_arg(const Json& object, std::string_view key);
Error native_error(std::string_view code);

// ---------------------------------------------------------------------------------------------
// Inference

struct InferenceRequest {
  std::string target;
  std::string credential;
  std::vector<HttpHeader> run_headers;
  std::string body;
};

std::optional<std::string_view> match_inference_path(std::string_view remainder);
std::optional<std::string> gigachat_scope_for_binding(std::string_view address);
using agent_tools::is_local_network_address;
Result<InferenceRequest> prepare_inference_request(const Json& payload, const NativeEnvironment& env);
HttpRequest build_inference_http_request(const InferenceRequest& request);

// ---------------------------------------------------------------------------------------------
// The transport

class NativeRequestService;

// One kernel connection's native side.
class KernelNativeTransport final : public agent_kernel::NativeTransport {
 public:
  explicit KernelNativeTransport(std::shared_ptr<NativeRequestService> service);
  ~KernelNativeTransport() override;
  // Starts the request's own task; its single reply goes through `writer`.
  void serve_native_request(const Json& request, const agent_kernel::FrameSender& writer) override;
  void close() override;

  // The method router, run to its end on the calling thread.
  Result<Json> handle_native_request(const Json& request);
  std::size_t live_streams() const;
  // Requests that came and wait for a free thread.
  std::size_t waiting_requests() const;

 private:
  std::shared_ptr<NativeRequestService> service_;
};

// Recovers the job store, then builds the connection's transport.
Result<std::shared_ptr<KernelNativeTransport>> start_kernel_native_transport(const NativeEnvironment& env,
                                                                             const fs::path& private_dir);
// The bridge's factory over one environment.
agent_kernel::NativeTransportFactory native_transport_factory(NativeEnvironment env);

// The tool router for "Tool" (blocking).
Result<Json> route_native_tool_call(const NativeEnvironment& env, const NativeJobs& jobs, const Json& payload);
// The refused result the model sees for an own tool's failure.
Json refused_tool_result(std::string_view message);

}  // namespace velquin::agent_background
