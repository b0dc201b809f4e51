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
#include <vector>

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
// The same checks, answering the command's text (encode_kernel_json) that the size check measured.
Result<std::string> checked_kernel_command_text(const Json& command);
// For a `Start` that passed the common checks and the scope check.
Status validate_start_command(const Json& command);
bool validate_tool_routes(const Json& routes, const Json& tools);

// ---------------------------------------------------------------------------------------------
// The wire

// A bounded queue of whole frames, closed when every sender or the receiver is gone.
class FrameQueue;
class ReplySlot;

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
  // `slot`, when given, is the command's: told whether the kernel took the frame.
  Offered send_until(std::string frame, std::chrono::steady_clock::time_point deadline,
                     std::shared_ptr<ReplySlot> slot = nullptr) const;
  // Callers waiting for room now.
  std::size_t waiting() const;

 private:
  void release();
  std::shared_ptr<FrameQueue> queue_;
};

// A queued frame and, for a command, the slot its reply goes to.
struct QueuedFrame {
  std::string bytes;
  std::shared_ptr<ReplySlot> slot;
};

class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameReceiver(FrameReceiver&&) = default;
  // The commands still queued were never written: each is told it was not delivered.
  ~FrameReceiver();
  // The next frame; none once every sender is gone and the queue is empty.
  std::optional<std::string> next();
  // The next frame with its slot, giving up at `until` when given; `timed_out` tells the nones apart.
  std::optional<QueuedFrame> next_frame(std::optional<std::chrono::steady_clock::time_point> until, bool& timed_out);

 private:
  std::shared_ptr<FrameQueue> queue_;
};

struct FrameChannel {
  FrameSender sender;
  FrameReceiver receiver;
};
// `waiting_bytes`: how many bytes of frames may wait for room at once, beside the queue's own.
FrameChannel make_frame_channel(std::size_t capacity = kWriterQueueFrames,
                                std::size_t waiting_bytes = kWriterWaitingBytes);

inline constexpr std::string_view kKernelDisconnected = "Kernel disconnected; saved state retained";
inline constexpr std::string_view kKernelNoResponse = "Kernel response unavailable; command was not retried";
// The error code of a command the kernel never took from its input: it can be sent again.
inline constexpr std::string_view kNotDeliveredCode = "kernel_not_delivered";
inline constexpr std::string_view kKernelNotDelivered = "Kernel restarted before it read the command; command was not delivered";

// One waiting request's reply slot; delivered at most once. The reply wait starts once the kernel
// has taken the frame from its input (until then it runs from the offer), and goes on while the
// kernel is busy with its input unread. A command the kernel never took ends as not delivered.
class ReplySlot {
 public:
  using Clock = std::chrono::steady_clock;
  // `settle_wait`: how long a command whose fate is being settled (the kernel is being replaced)
  // may wait for it. None: no kernel replaces this one (a starting kernel's handshake), so the
  // command ends with the kernel's output.
  explicit ReplySlot(std::chrono::milliseconds reply_wait = std::chrono::milliseconds(10000),
                     std::chrono::milliseconds settle_wait = std::chrono::milliseconds(20000));
  void deliver(Result<Json> outcome);
  // The kernel took the whole frame from its input.
  void reached();
  bool was_reached() const;
  // The kernel is busy and has its input unread: the wait goes on from now.
  void hold();
  // The kernel's output ended: a command it took gets no reply; the fate of one it did not take
  // is settled once the kernel is gone.
  void connection_ended();
  // The kernel is being replaced with the frame not taken: its fate is settled once it is gone.
  void await_settle();
  // The kernel is gone and never took the frame.
  void not_delivered();
  // Whether the slot has its outcome, or its waiter gave up.
  bool done() const;
  Clock::time_point deadline() const;
  // The outcome, or none once the wait ran out.
  std::optional<Result<Json>> wait();

 private:
  void settle_soon(std::unique_lock<std::mutex>& lk);
  const std::chrono::milliseconds reply_wait_, settle_wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> outcome_;
  Clock::time_point deadline_;
  bool reached_ = false;
  bool ended_ = false;
  bool gave_up_ = false;
};

using PendingReplies = Guarded<std::map<std::string, std::shared_ptr<ReplySlot>>>;

// What the reader and writer threads tell of the wire to one kernel.
struct KernelWire {
  // Cleared when the kernel's output ended or its writer stopped: the kernel is then unusable.
  std::atomic<bool> alive{true};
  // Set by the reader once the kernel's output ended.
  std::atomic<bool> output_ended{false};
  // Set when the kernel left its input unread, showing no sign of work: it cannot take a
  // shutdown frame.
  std::atomic<bool> stopped_reading{false};
  // Frames read from the kernel's output: a kernel that writes is at work.
  std::atomic<std::uint64_t> frames_out{0};
};

// The sending side of the wire to one running kernel. Copies share everything.
struct KernelConnection {
  FrameSender writer;
  std::shared_ptr<PendingReplies> pending;
  // How long a request waits for its reply once the kernel took it (and for room in the queue).
  std::chrono::milliseconds reply_wait{10000};
  std::shared_ptr<KernelWire> wire = std::make_shared<KernelWire>();
  // How long a request not taken by a kernel being replaced waits to learn its fate (ReplySlot).
  std::chrono::milliseconds settle_wait{20000};
};

// 32 lowercase hexadecimal characters from the secure random source.
Result<std::string> make_request_id();
// Compact, members sorted, UTF-8 unescaped.
std::string encode_kernel_json(const Json& value);
// The outcome a reply frame carries.
Result<Json> reply_outcome(const Json& frame);
// Sends one command, waiting its turn for the writer, and waits for its reply. A command the
// kernel never took (its writer ended, or the kernel went away first) fails with the code
// kNotDeliveredCode, and may be sent again.
Result<Json> send_kernel_request(const KernelConnection& connection, const Json& command);
// The same for a command already encoded (encode_kernel_json).
Result<Json> send_kernel_request(const KernelConnection& connection, std::string_view command_text);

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
  // Failed starts so far: a request that saw fewer before it waited for a start knows that start failed.
  std::uint64_t failures() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::uint64_t failures_ = 0;
};

inline constexpr std::string_view kKernelStoppedReading = "Kernel stopped reading its input; it is being restarted";
// The frame the writer puts in the kernel's input to learn whether its loop still reads; the
// kernel answers it from the loop, and the answer, having no waiter, is dropped.
inline constexpr std::string_view kLivenessProbe = "{\"id\":\"alive\",\"payload\":{\"command\":\"Alive\"}}\n";

// The kernel's standard input as the writer fills it: the bytes that went in and the command
// frames among them the kernel has not taken out yet. Shared by the writer thread and the
// kernel's record, which settles it once the kernel is gone; the input closes with the last.
class KernelInput {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KernelInput(int fd) : fd_(fd) {}
  ~KernelInput();
  KernelInput(const KernelInput&) = delete;
  KernelInput& operator=(const KernelInput&) = delete;
  int fd() const { return fd_; }
  // A frame of `size` bytes is about to be written, and `bytes` of it went in.
  void entering(std::size_t size, std::shared_ptr<ReplySlot> slot);
  void wrote(std::size_t bytes);
  // Tells the commands the kernel took so; the time the oldest frame not taken went in, if any.
  std::optional<Clock::time_point> settle();
  // Bytes the kernel has taken so far.
  std::uint64_t taken() const;
  // Every command not answered yet waits on: the kernel is at work.
  void hold();
  // Whether commands the kernel took wait for their answers; whether one is this near the end
  // of its wait.
  bool awaiting() const;
  bool reply_due_within(std::chrono::milliseconds window) const;
  // The kernel is being replaced: commands it has not taken wait for their fate.
  void await_settle();
  // The kernel is gone: what it took is settled as taken, the rest as not delivered.
  void settle_final();

 private:
  struct Entry {
    std::uint64_t end;
    std::shared_ptr<ReplySlot> slot;
    Clock::time_point since;
  };
  std::uint64_t taken_locked() const;
  std::optional<Clock::time_point> settle_locked();
  mutable std::mutex mu_;
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t last_taken_ = 0;
  std::deque<Entry> unread_;
  // Commands the kernel took and has not answered.
  std::vector<std::shared_ptr<ReplySlot>> awaiting_;
  bool final_ = false;
};

// How the writer tells a kernel at work from a stalled one. With frames lying in its input, a
// kernel is at work while it shows signs of it: it takes input, writes output, uses CPU time, or
// runs or waits on the disk. One that shows none for `stall` is stalled, and one that has left
// its input unread for twelve times that, however busy, is taken for stuck. The writer looks
// every tenth of `stall`.
struct KernelWatch {
  int pid = -1;  // none: only the input and output tell
  std::chrono::milliseconds stall{10000};
};

// Writes queued frames to the kernel's input until every sender is gone or a write fails; the
// input stays open while `input` is held elsewhere. `wire->alive` is then cleared. A stalled
// kernel ends the writer with `wire->stopped_reading` set (and `health`, when given, says so);
// while the kernel is at work, the commands waiting on it wait on. Near the end of a taken
// command's wait with nothing else unread, a liveness probe shows whether the kernel's loop
// still reads.
void kernel_stdin_writer_thread(FrameReceiver receiver, std::shared_ptr<KernelInput> input,
                                std::shared_ptr<KernelWire> wire, KernelWatch watch, std::shared_ptr<KernelHealth> health);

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
  // How long a kernel may leave its input unread showing no sign of work before it counts as
  // stalled (KernelWatch); it then gets `shutdown_wait` to leave after SIGTERM.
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
  void set_input(std::shared_ptr<KernelInput> input) { input_ = std::move(input); }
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
  std::shared_ptr<KernelInput> input_;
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
  // encode_kernel_json(command)
  std::string command_text;
  // The host's failed starts when the request came, before it waited for the supervisor.
  std::uint64_t failed_starts = 0;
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

// `spent`, when given, receives the command's tree once the kernel answered, for the caller to free
// off the answer's way (a Start's is some 60 KB of chat and tool schemas).
Result<Json> agent_kernel_request(AgentKernelState& state, const platform::Caller& caller, Json payload,
                                  const WindowVisible& visible, Json* spent = nullptr);
// The same for the call's page, from the shell the call came through: how another command of the
// page's sends a kernel command it carries.
Result<Json> agent_kernel_request_of(commands::Call& call, Json payload);
Result<Json> kernel_status(const KernelHost& host, const platform::Caller& caller);
// Checks the caller and one model step record of the front end, then appends it as one line;
// {"recorded": true}. Only the record's own closed set of fields is ever written.
Result<Json> append_model_step_record(ModelStepLog& log, const platform::Caller& caller, const Json& record);

void register_agent_kernel_commands(commands::CommandTable& table);

}  // namespace velquin::agent_kernel
