// The agent kernel bridge: the closed set of kernel commands the front end may send, the JSON-lines
// wire to the kernel service, and the service's life (start, supervision, restart, stop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"
#include "platform/process/process.h"

namespace velquin::agent_kernel {

inline constexpr std::string_view kKernelEngine = "velquin-kernel-v1";
inline constexpr int kKernelProtocolVersion = 4;
inline constexpr std::size_t kMaxKernelFrame = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxKernelCommand = 4 * 1024 * 1024;
inline constexpr std::size_t kWriterQueueFrames = 8;
// Frames of callers waiting for room in the writer queue, together; the callers hold them.
inline constexpr std::size_t kWriterWaitingBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kShutdownFrame = "{\"id\":\"shutdown\",\"payload\":{\"command\":\"Shutdown\"}}\n";

// ---------------------------------------------------------------------------------------------
// Records carried by kernel commands. Each predicate answers only yes or no.

bool is_kernel_identifier(const Json* value);
bool is_attempt_identifier(const Json& value);
bool is_provider_identifier(const Json& value);
bool is_model_revision(const Json& value);
bool is_history_kind(const Json& value);
bool is_background_executor(const Json& value);
bool is_context_estimate_scale(const Json& value);
// `limit` in UTF-16 code units; never U+0000; a blank text only when `allow_blank`.
bool is_bounded_kernel_text(const Json& value, std::size_t limit, bool allow_blank);
bool has_unlisted_key(const Json& object, std::initializer_list<std::string_view> allowed);

bool validate_model_request_report(const Json& report);
bool validate_model_step_report(const Json& report);
bool validate_usage_record(const Json& value);
bool validate_execution_budget(const Json& value);
bool validate_planning_settings(const Json& config, const Json& planning);
bool validate_research_settings(const Json& config, const Json& research);
bool validate_history_batch(const Json& value);
bool validate_usage_cost_report(const Json& records);

// Attached sources. Paths are POSIX absolute paths with no ".." component.
enum class SourceRole { Workspace, Entry };
bool is_source_path(const Json& value);
bool validate_source_paths(const Json& value);
bool validate_attached_sources(const Json& value);
bool validate_source_entries(const Json& entries);
bool validate_source_entry(const Json& value, SourceRole role);
bool validate_source_error(const Json& value);

// ---------------------------------------------------------------------------------------------
// Command validation: the error is the fixed English text the front end sees.

Status validate_kernel_command(const Json& command);
// For a `Start` that passed the common checks and the scope check.
Status validate_start_command(const Json& command);
bool validate_tool_routes(const Json& routes, const Json& tools);

// ---------------------------------------------------------------------------------------------
// The wire

// A bounded queue of whole frames, closed when every sender or the receiver is gone.
class FrameQueue;

// How an offer that waits for room ended.
enum class Offered { Queued, Closed, TimedOut, Busy };

class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameQueue> queue);
  FrameSender(const FrameSender& other);
  FrameSender& operator=(const FrameSender& other);
  ~FrameSender();
  // Never waits: false when the queue is full, others wait for room, or its receiver is gone.
  bool try_send(std::string frame) const;
  // Waits for room, in turn: false once the receiver is gone.
  bool send(std::string frame) const;
  // Waits its turn for room until `deadline`: callers are let in in the order they came. Busy at
  // once when the frames already waiting hold the waiting budget (a lone waiter always waits).
  Offered send_until(std::string frame, std::chrono::steady_clock::time_point deadline) const;
  // Callers waiting for room now.
  std::size_t waiting() const;

 private:
  void release();
  std::shared_ptr<FrameQueue> queue_;
};

class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameReceiver(FrameReceiver&&) = default;
  ~FrameReceiver();
  // The next frame; none once every sender is gone and the queue is empty.
  std::optional<std::string> next();
  // The same, giving up at `until`; `timed_out` tells the two nones apart.
  std::optional<std::string> next_until(std::chrono::steady_clock::time_point until, bool& timed_out);

 private:
  std::optional<std::string> take(std::unique_lock<std::mutex>& lk);
  std::shared_ptr<FrameQueue> queue_;
};

struct FrameChannel {
  FrameSender sender;
  FrameReceiver receiver;
};
// `waiting_bytes`: how many bytes of frames may wait for room at once, beside the queue's own.
FrameChannel make_frame_channel(std::size_t capacity = kWriterQueueFrames,
                                std::size_t waiting_bytes = kWriterWaitingBytes);

// One waiting request's reply slot; delivered at most once.
class ReplySlot {
 public:
  void deliver(Result<Json> outcome);
  // The outcome, or none when `deadline` passed or the slot was dropped without one.
  std::optional<Result<Json>> wait_until(std::chrono::steady_clock::time_point deadline);
  void drop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> outcome_;
  bool dropped_ = false;
};

using PendingReplies = Guarded<std::map<std::string, std::shared_ptr<ReplySlot>>>;

// What the reader and writer threads tell of the wire to one kernel.
struct KernelWire {
  // Cleared when the kernel's output ended or its writer stopped: the kernel is then unusable.
  std::atomic<bool> alive{true};
  // Set when the kernel left its input unread past the deadline: it cannot take a shutdown frame.
  std::atomic<bool> stopped_reading{false};
};

// The sending side of the wire to one running kernel. Copies share everything.
struct KernelConnection {
  FrameSender writer;
  std::shared_ptr<PendingReplies> pending;
  // The deadline of a request, from its offer to the writer to its reply.
  std::chrono::milliseconds reply_wait{10000};
  std::shared_ptr<KernelWire> wire = std::make_shared<KernelWire>();
};

// 32 lowercase hexadecimal characters from the secure random source.
Result<std::string> make_request_id();
// Compact, members sorted, UTF-8 unescaped.
std::string encode_kernel_json(const Json& value);
// The outcome a reply frame carries.
Result<Json> reply_outcome(const Json& frame);
// Sends one command, waiting its turn for the writer, and waits for its reply; both waits end
// at one deadline.
Result<Json> send_kernel_request(const KernelConnection& connection, const Json& command);

// A reader over the kernel's output with an 8 KiB buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // One frame without its LF; fails on a frame past 8 MiB, a read error or the end of the output.
  Result<std::string> read_kernel_frame();

 private:
  int fd_;
  char buf_[8192];
  std::size_t begin_ = 0, end_ = 0;
};

// What is known to make the kernel service unusable right now, for the status to tell; cleared
// by the next start that succeeds. Shared by every copy of the host.
class KernelHealth {
 public:
  void failed(std::string reason);
  void started();
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
};

inline constexpr std::string_view kKernelStoppedReading = "Kernel stopped reading its input; it is being restarted";

// Writes queued frames to the kernel's input until every sender is gone or a write fails, then
// closes the input; `wire->alive` is then cleared. A kernel that stops reading counts as a
// failed one: a frame it has not taken from its input `stall` after it was written, or a write
// that gets no byte through for as long, ends the writer with `wire->stopped_reading` set (and
// `health`, when given, says so).
void kernel_stdin_writer_thread(FrameReceiver receiver, int stdin_fd, std::shared_ptr<KernelWire> wire,
                                std::chrono::milliseconds stall, std::shared_ptr<KernelHealth> health);

// The native request service the kernel calls back. Its replies go through `writer`, one per
// request, waiting for room in the queue.
class NativeTransport {
 public:
  virtual ~NativeTransport() = default;
  virtual void serve_native_request(const Json& request, const FrameSender& writer) = 0;
  // After this no native request is served; may wait for work in progress.
  virtual void close() = 0;
};
using NativeTransportFactory = std::function<Result<std::shared_ptr<NativeTransport>>(const fs::path& private_dir)>;
// Answers every native request with an honest failure: the service is not in this build.
NativeTransportFactory unbuilt_native_transport();
// The native reply frame, replaced by the "native_output_limit" failure when it would pass 8 MiB.
std::string encode_native_reply(const Json& native_id, const Result<Json>& outcome, bool no_effect);

// Reads frames until the output ends: replies to `pending`, native requests to `native`.
void kernel_reader_thread(FrameSender writer, std::shared_ptr<NativeTransport> native,
                          std::shared_ptr<PendingReplies> pending, int stdout_fd, std::shared_ptr<KernelWire> wire);

// ---------------------------------------------------------------------------------------------
// The service's life

struct KernelSettings {
  std::chrono::milliseconds reply_wait{10000};
  std::chrono::milliseconds supervisor_tick{1000};
  std::chrono::milliseconds restart_backoff{30000};
  std::chrono::milliseconds wake_gap{45000};
  std::chrono::milliseconds shutdown_wait{4000};
  // How long a frame may lie unread in the kernel's input, or a write to it get nowhere, before
  // the kernel counts as failed.
  std::chrono::milliseconds write_stall{10000};
  // The time of day for the wake test; tests move it.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

// What the bridge needs of the application around it.
struct KernelHost {
  // The folder of the running executable and the resource folder; an error text when unknown.
  std::function<Result<fs::path>()> executable_path;
  std::function<Result<fs::path>()> resource_dir;
  std::function<Result<fs::path>()> app_data_dir;
  NativeTransportFactory native_transport = unbuilt_native_transport();
  // Told of every validated command before it goes to the kernel.
  std::function<void(const Json& command)> command_forwarded;
  // Told of every command the kernel answered with success, with its reply's value.
  std::function<void(const Json& command, const Json& reply)> command_answered;
  KernelSettings settings;
  std::shared_ptr<KernelHealth> health = std::make_shared<KernelHealth>();
};
// The running application's: this executable, VELQUIN_RESOURCE_DIR or the executable's folder,
// the application data folder.
KernelHost default_kernel_host();

struct KernelInstallation {
  fs::path node;
  fs::path script;
};
Result<KernelInstallation> resolve_kernel_installation(const KernelHost& host);

// One started kernel. Discarding it runs the stop sequence.
class KernelProcess {
 public:
  KernelProcess(platform::ChildProcess child, int lock_fd, KernelConnection connection,
                std::shared_ptr<NativeTransport> native, std::chrono::milliseconds shutdown_wait);
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;
  ~KernelProcess();
  void set_native_transport(std::shared_ptr<NativeTransport> native) { native_ = std::move(native); }

  const KernelConnection& connection() const { return connection_; }
  int pid() const { return child_.pid; }
  // True once the child ended or its wire died; a failing check counts as running.
  bool exited();
  void send_kernel_shutdown();

 private:
  platform::ChildProcess child_;
  bool reaped_ = false;
  int lock_fd_ = -1;
  KernelConnection connection_;
  std::shared_ptr<NativeTransport> native_;
  std::chrono::milliseconds shutdown_wait_;
};

Result<std::unique_ptr<KernelProcess>> start_kernel_service(const KernelInstallation& installation,
                                                            const fs::path& private_dir, const KernelHost& host);

struct KernelSupervisor {
  std::unique_ptr<KernelProcess> slot;
  bool shutting_down = false;
  bool supervisor_started = false;
};

// The model step log "agent-model-steps.log": its folder (the application's logs folder) and the
// lock that keeps appends and rotations whole.
struct ModelStepLog {
  ModelStepLog();
  std::function<Result<fs::path>()> folder;
  std::mutex mu;
};

struct AgentKernelState {
  std::shared_ptr<Guarded<KernelSupervisor>> supervisor = std::make_shared<Guarded<KernelSupervisor>>();
  KernelHost host = default_kernel_host();
  ModelStepLog step_log;
};

struct KernelRequestContext {
  KernelInstallation installation;
  fs::path private_dir;
  Json command;
};
Result<Json> kernel_request_blocking_task(const KernelRequestContext& context, const KernelHost& host,
                                          const std::shared_ptr<Guarded<KernelSupervisor>>& supervisor);
void spawn_kernel_supervisor_thread(std::weak_ptr<Guarded<KernelSupervisor>> supervisor,
                                    KernelInstallation installation, fs::path private_dir, KernelHost host);

// Marks the supervisor as shutting down and stops a live kernel service.
void shutdown_kernel_on_exit(AgentKernelState& state);

// ---------------------------------------------------------------------------------------------
// Commands

// Whether the window holding the calling view is visible; a failure counts as hidden.
using WindowVisible = std::function<bool(const platform::Caller&)>;

Result<Json> agent_kernel_request(AgentKernelState& state, const platform::Caller& caller, Json payload,
                                  const WindowVisible& visible);
Result<Json> kernel_status(const KernelHost& host, const platform::Caller& caller);
// Checks the caller and one model step record of the front end, then appends it as one line;
// {"recorded": true}. Only the record's own closed set of fields is ever written.
Result<Json> append_model_step_record(ModelStepLog& log, const platform::Caller& caller, const Json& record);

void register_agent_kernel_commands(commands::CommandTable& table);

}  // namespace velquin::agent_kernel
