/*
 * Lists a server's tools, calls them and cancels calls over a stdio or HTTP connection, keeping a
 * record per connection of which operations were accepted, sent and finished. A call checks the
 * binding, is admitted under its scope key, accepted once, sent through its transport, awaited in
 * short slices, then finished and retired to a digest with flags. Cancelling goes through the same
 * admission and sets a flag on the shared operation, which the sending and waiting code polls.
 * Failures carry a sent flag, so the caller knows whether the request may have reached the server.
 */
#include <cstring>

#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

using CallOutcome = std::expected<Json, McpCommandError>;
// Applied separately to each connection's HTTP workers and stdio writers, so 8 of one kind do not
// use up room for the other.
constexpr std::uint64_t kMaxWorkers = 8;
constexpr std::size_t kMaxToolPages = 100;
// Bounds how long one wait runs before cancel and stop are looked at again; a longer slice makes
// both slower to take effect.
constexpr auto kSlice = std::chrono::milliseconds(20);

constexpr std::string_view kBindingChanged = "Подключение плагина изменилось. Вызов не отправлен.";
constexpr std::string_view kStateUnavailable = "MCP: request state unavailable";
constexpr std::string_view kCancelledBeforeSend = "Отменено до отправки.";
constexpr std::string_view kWaitCancelled =
    "Ожидание результата отменено. Внешний эффект после отправки не подтверждён.";

std::unexpected<McpCommandError> failure(std::string code, std::string_view message, bool sent) {
  return std::unexpected(mcp_failure_new(std::move(code), message, sent));
}

// The 256 limit counts bytes, not characters: 128 two-byte letters fit, 129 do not. Control
// characters are refused, both 0x00..0x1F and 0x7F..0x9F. A decode of length 0 must end the loop,
// since the index would otherwise stand still.
bool valid_scope_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (std::size_t i = 0; i < id.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(id, i, cp);
    if (n == 0) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

// Checks the limit and takes the slot in one atomic step, so two callers seeing 7 cannot both move
// the count to 8. A failed exchange reloads the current count into seen, and the loop tests the
// limit again. Each true must be matched by one decrement.
bool reserve_slot(std::atomic<std::uint64_t>& count) {
  std::uint64_t seen = count.load();
  while (seen < kMaxWorkers)
    if (count.compare_exchange_weak(seen, seen + 1)) return true;
  return false;
}

// A poisoned lock counts as interrupted, so a wait ends rather than going on with flags it cannot
// read.
bool mcp_wait_interrupted(McpConnection& connection, McpOperation& operation) {
  if (connection.stopped) return true;
  auto lock = operation.lock();
  return lock.poisoned() || lock->waitingCancelled;
}

// Last point where a cancel still prevents sending. The check and the sent mark share the
// operation's lock, which a cancel also takes: either the cancel comes first and nothing goes out,
// or sent is already true when the cancel reports it. Call it just before writing; a failure after
// it still counts as sent.
Status mcp_begin_send(McpConnection& connection, McpOperation& operation) {
  auto lock = operation.lock();
  if (lock.poisoned()) return fail(std::string(kStateUnavailable));
  if (lock->waitingCancelled || lock->finished || connection.stopped) return fail("MCP: отменено до отправки");
  lock->sent = true;
  return {};
}

// Runs on the worker thread. The callback handed to the HTTP call turns false on a cancel or a
// stop, which is how a caller that has gone away reaches this request.
Result<Json> send_http_call(McpConnection& connection, McpOperation& operation, Json params,
                            std::chrono::milliseconds limit) {
  VQ_TRY_STATUS(mcp_begin_send(connection, operation));
  auto* http = std::get_if<std::shared_ptr<McpHttpTransport>>(&connection.transport);
  if (!http || !*http) return fail("MCP: invalid HTTP connection");
  KeepGoing keep_going = [&] { return !mcp_wait_interrupted(connection, operation); };
  return mcp_http_rpc(**http, "tools/call", params, limit, keep_going);
}

// One worker's claim on the connection's count, given back once by whichever side is first:
// the worker when its request ends, or the caller when a cancel or a stop ends its wait.
class WorkerSlot {
 public:
  // Takes over a slot already reserved and does not raise the count itself. There is no release on
  // destruction, so each path must call release.
  explicit WorkerSlot(std::atomic<std::uint64_t>& count) : count_(count) {}
  void release() {
    if (!released_.exchange(true)) count_.fetch_sub(1);
  }

 private:
  // Belongs to the connection, which the worker's closure also holds, so the count outlives a
  // caller that returned early.
  std::atomic<std::uint64_t>& count_;
  std::atomic<bool> released_{false};
};

using WaitSlice = std::function<Received(std::chrono::milliseconds, Result<Json>&)>;

// Interruption is tested before the deadline and before each receive, so a cancel wins over a
// reply that arrives in the same slice. The outcome is read only when a slice reports a value.
Result<Json> wait_reply(McpConnection& connection, McpOperation& operation, const WaitSlice& wait_slice,
                        std::chrono::milliseconds limit, std::string_view closed_text) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (mcp_wait_interrupted(connection, operation)) return fail("MCP: ожидание отменено");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("MCP: deadline tools/call");
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Result<Json> outcome = Json(nullptr);
    // The cast drops fractions of a millisecond; the added 1 ms keeps the last slice from being
    // zero and spinning. With 5.7 ms left the wait is 6 ms, with 90 ms left it is 20 ms.
    switch (wait_slice(std::min(remaining + std::chrono::milliseconds(1), std::chrono::milliseconds(kSlice)), outcome)) {
      case Received::Value: return outcome;
      case Received::Closed: return fail(std::string(closed_text));
      case Received::Timeout: break;
    }
  }
}

// The request runs on its own thread while the caller waits, so a cancel can return before the
// HTTP exchange ends. The closure shares ownership of the connection, operation and slot because
// it may outlive this call.
Result<Json> mcp_http_call_tool(std::shared_ptr<McpConnection> connection, Json params,
                                std::chrono::milliseconds limit, std::shared_ptr<McpOperation> operation) {
  if (!reserve_slot(connection->httpWorkers)) return fail("MCP: HTTP worker limit");
  auto slot = std::make_shared<WorkerSlot>(connection->httpWorkers);
  ReplyReceiver receiver;
  auto sender = receiver.sender();
  auto started =
      start_named_thread("mcp-http-request", [connection, operation, params, limit, sender, slot]() mutable {
        Result<Json> outcome = send_http_call(*connection, *operation, std::move(params), limit);
        // Released before the reply is sent, so a caller that starts another call on receiving it
        // finds the slot free.
        slot->release();
        sender->send(std::move(outcome));
      });
  if (!started) {
    slot->release();
    return std::unexpected(started.error());
  }
  // Drops the caller's own sender, leaving the worker's as the one that can keep the channel open;
  // a worker ending without a reply is then seen as closed instead of running to the deadline.
  sender.reset();
  auto result = wait_reply(
      *connection, *operation, [&](auto slice, Result<Json>& out) { return receiver.wait_for(slice, out); }, limit,
      "MCP: HTTP worker closed");
  // The request given up on is being stopped by its worker; it no longer counts against new calls.
  if (mcp_wait_interrupted(*connection, *operation)) slot->release();
  return result;
}

// Waits for the stdin lock in short slices, so that a cancel or a stop ends the wait at once.
std::unique_lock<std::timed_mutex> hold_stdin(McpConnection& connection, McpOperation& operation,
                                              McpStdioTransport& transport, Clock::time_point until) {
  for (;;) {
    // The lock may come back not owned, after a deadline or an interruption, so the caller has to
    // test it. At least one attempt is made even when the deadline has passed.
    auto held = transport.stdin_pipe.hold(std::min(until, Clock::now() + kSlice));
    if (held.owns_lock() || Clock::now() >= until || mcp_wait_interrupted(connection, operation)) return held;
  }
}

// The caller writes its own request: no thread is started per call, and the slot counts the
// callers writing at the moment.
Status write_call(McpConnection& connection, McpStdioTransport& transport, McpOperation& operation, std::uint64_t id,
                  const Json& params, Clock::time_point until) {
  auto held = hold_stdin(connection, operation, transport, until);
  if (!held.owns_lock())
    return fail(std::string(mcp_wait_interrupted(connection, operation) ? kAbandoned : "MCP: deadline tools/call"));
  // Marked only once stdin is held: a call cancelled while queued behind another writer is still
  // reported as not sent.
  VQ_TRY_STATUS(mcp_begin_send(connection, operation));
  bool cut = false;
  Status outcome = mcp_stdio_write_held(transport, mcp_request_message(id, "tools/call", params), until, cut,
                                        [&] { return mcp_wait_interrupted(connection, operation); });
  held.unlock();
  if (cut) mcp_stdio_close_broken(transport);
  // Gives a timed-out write the same text as a timeout while waiting for the lock or the reply.
  if (!outcome && outcome.error().code == kTimedOut) return fail("MCP: deadline tools/call");
  return outcome;
}

Result<Json> stdio_send_and_wait(McpConnection& connection, McpStdioTransport& transport, std::uint64_t id,
                                 const Json& params, std::chrono::milliseconds limit, McpOperation& operation,
                                 ReplyReceiver& receiver) {
  if (transport.closed) return fail(std::string(kConnectionClosed));
  if (!reserve_slot(connection.stdioWriters)) return fail("MCP: stdio writer limit");
  // One deadline covers both writing and waiting: with a 5000 ms limit and a write of 1200 ms,
  // 3800 ms remain for the reply.
  auto until = Clock::now() + limit;
  Status written = write_call(connection, transport, operation, id, params, until);
  // Given back before the wait and before the error check, so calls awaiting replies do not use up
  // the writer limit and a failed write does not leak a slot.
  connection.stdioWriters.fetch_sub(1);
  if (!written) return std::unexpected(written.error());
  auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                       std::chrono::milliseconds(0));
  StdioReplyWait reply(transport);
  return wait_reply(
      connection, operation, [&](auto slice, Result<Json>& out) { return reply.wait(receiver, slice, out); }, left,
      kConnectionClosed);
}

Result<Json> mcp_stdio_call_tool(std::shared_ptr<McpConnection> connection,
                                 std::shared_ptr<McpStdioTransport> transport, Json params,
                                 std::chrono::milliseconds limit, std::shared_ptr<McpOperation> operation) {
  std::uint64_t id = transport->nextId.fetch_add(1) + 1;
  ReplyReceiver receiver;
  {
    // The receiver is registered before the request is written, because the reply can arrive
    // before the write returns. The entry is removed below on success and failure alike.
    auto lock = transport->pending.lock();
    if (lock.poisoned()) return fail("MCP: pending unavailable");
    (*lock)[id] = receiver.sender();
  }
  auto result = stdio_send_and_wait(*connection, *transport, id, params, limit, *operation, receiver);
  auto lock = transport->pending.lock();
  if (!lock.poisoned()) lock->erase(id);
  return result;
}

// A server restarted under the same id has to match the binding the caller was given; otherwise
// the call is refused before anything is admitted or sent.
std::expected<std::shared_ptr<McpConnection>, McpCommandError> mcp_check_binding(McpState& state,
                                                                                 std::string_view id,
                                                                                 const McpRequestContext& context) {
  auto connection = mcp_find_server(state, id);
  if (!connection) return failure("mcp_unavailable", connection.error().message, false);
  if ((*connection)->binding() != context.connectionBinding || (*connection)->stopped)
    return failure("mcp_binding_changed", kBindingChanged, false);
  return *connection;
}

struct AdmittedOperation {
  std::string key;
  std::shared_ptr<McpOperation> operation;
};

// High and low take consecutive leading bytes of the SHA-256. Admission and retirement must hash
// the same key text, or a repeat of a finished operation would look new.
McpOperationDigest operation_digest(std::string_view key) {
  auto sha = sha256_digest(key);
  McpOperationDigest d;
  std::memcpy(&d.high, sha.data(), sizeof d.high);
  std::memcpy(&d.low, sha.data() + sizeof d.high, sizeof d.low);
  return d;
}

// An operation that ended, as it answers a repeat or a cancel: accepted, finished, and sent or
// cancelled as it was.
std::shared_ptr<McpOperation> ended_operation(McpOperationFlags flags) {
  flags.accepted = flags.finished = true;
  return std::make_shared<McpOperation>(std::in_place, flags);
}

// Returns the existing operation for a known key and creates one otherwise; refusing duplicates is
// left to acceptance. Known keys are looked up before the limits, so repeats and cancels still get
// an answer on a full connection.
std::expected<AdmittedOperation, McpCommandError> mcp_admit_request(McpConnection& connection,
                                                                    const McpRequestContext& context) {
  for (const std::string* id : {&context.scope.accountId, &context.scope.workspaceId, &context.chatId,
                                &context.runId, &context.operationId})
    if (!valid_scope_id(*id)) return failure("mcp_invalid_scope", "Некорректная привязка MCP-запроса.", false);
  // Encoded as a JSON array to keep the parts apart: "ab","c" and "a","bc" would be the same key
  // if simply joined.
  std::string key = dump_json(Json::array({context.scope.accountId, context.scope.workspaceId, context.chatId,
                                           context.runId, context.operationId}));
  auto lock = connection.operations.lock();
  if (lock.poisoned()) return failure("mcp_state_error", kStateUnavailable, false);
  if (auto it = lock->inFlight.find(key); it != lock->inFlight.end()) return AdmittedOperation{key, it->second};
  if (auto it = lock->finished.find(operation_digest(key)); it != lock->finished.end())
    return AdmittedOperation{key, ended_operation(it->second)};
  // Every operation taken must find room among the remembered ones once it ends.
  const auto& limits = connection.operationLimits;
  // Running operations count towards the remembered limit as well: if it is 100, 97 finished and 3
  // running refuse the next one.
  if (lock->inFlight.size() >= limits.inFlight || lock->inFlight.size() + lock->finished.size() >= limits.remembered)
    return failure("mcp_request_limit",
                   "Достигнут лимит операций соединения. Для новой задачи переподключите плагин.", false);
  auto operation = std::make_shared<McpOperation>();
  lock->inFlight.emplace(key, operation);
  return AdmittedOperation{std::move(key), std::move(operation)};
}

// A finished operation leaves only its digest and flags behind; one still running stays whole.
void retire_operation(McpConnection& connection, const std::string& key) {
  auto lock = connection.operations.lock();
  if (lock.poisoned()) return;
  auto it = lock->inFlight.find(key);
  if (it == lock->inFlight.end()) return;
  McpOperationFlags flags;
  {
    // Lock order is the connection's operations first, then the single operation; taking them the
    // other way round elsewhere could deadlock. A refused duplicate also gets here, and the
    // finished test keeps it from removing the first call's running entry.
    auto op = it->second->lock();
    if (op.poisoned() || !op->finished) return;
    flags = *op;
  }
  lock->finished.emplace(operation_digest(key), flags);
  lock->inFlight.erase(it);
}

// Marks the operation accepted; refuses a duplicate or one cancelled before it came.
std::expected<void, McpCommandError> accept_operation(McpOperation& operation) {
  auto lock = operation.lock();
  if (lock.poisoned()) return failure("mcp_state_error", kStateUnavailable, false);
  if (lock->accepted)
    return failure("mcp_duplicate_request", "MCP-операция уже принята; повторная отправка запрещена.", lock->sent);
  lock->accepted = true;
  if (lock->waitingCancelled) {
    lock->finished = true;
    return failure("mcp_cancelled", kCancelledBeforeSend, false);
  }
  return {};
}

// A cancel or stop overrides a result that did arrive. When the flags cannot be read, sent is
// reported as true, because sending cannot be ruled out.
CallOutcome finish_operation(McpConnection& connection, McpOperation& operation, Result<Json> result) {
  auto lock = operation.lock();
  if (lock.poisoned()) return failure("mcp_state_error", kStateUnavailable, true);
  lock->finished = true;
  if (lock->waitingCancelled || connection.stopped) return failure("mcp_cancelled", kWaitCancelled, lock->sent);
  if (result) return std::move(*result);
  return failure("mcp_request_failed", result.error().message, lock->sent);
}

CallOutcome run_operation(const std::shared_ptr<McpConnection>& connection, const std::shared_ptr<McpOperation>& operation,
                          std::string name, Json arguments, std::chrono::milliseconds limit) {
  // A refusal returns here without reaching finish_operation, so a duplicate cannot mark the first
  // call's operation finished.
  VQ_TRY_STATUS(accept_operation(*operation));
  Json params{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  Result<Json> result = fail(std::string(kConnectionClosed));
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&connection->transport))
    result = mcp_stdio_call_tool(connection, *stdio, std::move(params), limit, operation);
  else
    result = mcp_http_call_tool(connection, std::move(params), limit, operation);
  return finish_operation(*connection, *operation, std::move(result));
}

// Every page of the listing, within one deadline; a cursor that never ends meets the page limit.
Result<std::vector<Json>> list_all_pages(const McpTransport& transport, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  std::vector<Json> tools;
  Json params = Json::object();
  for (std::size_t page = 0; page < kMaxToolPages; ++page) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail(mcp_timeout_text("tools/list"));
    auto result = VQ_TRY(mcp_send_request_await(transport, "tools/list", params, left));
    const Json* listed = json_at(result, {"tools"});
    if (listed && listed->is_array()) tools.insert(tools.end(), listed->begin(), listed->end());
    const Json* next = json_at(result, {"nextCursor"});
    // A missing or non-string cursor ends the listing. A page without a tools array adds nothing
    // but does not stop it, while a cursor still present after page 100 fails the whole listing
    // instead of returning part of it.
    if (!next || !next->is_string()) return tools;
    params = Json{{"cursor", *next}};
  }
  return fail("MCP: tools/list page limit");
}

}  // namespace

Result<std::vector<Json>> mcp_list_tools_checked(McpState& state, std::string_view id,
                                                 const std::optional<McpBinding>& binding) {
  // The same per-server lock that a start holds, kept through all pages, so a start of this server
  // and a listing wait for each other. Tool calls do not take it.
  auto lifecycle = VQ_TRY(mcp_lifecycle_register(state, id));
  auto held = lifecycle->lock();
  if (held.poisoned()) return fail(std::string(kPoisonedLock));
  auto connection = VQ_TRY(mcp_find_server(state, id));
  if (binding && connection->binding() != *binding) return fail("MCP: connection changed before tools/list");
  return list_all_pages(connection->transport, state.timers.tools_list);
}

CallOutcome mcp_call_tool_checked(McpState& state, std::string_view id, std::string name, Json arguments,
                                  const McpRequestContext& context) {
  auto connection = VQ_TRY(mcp_check_binding(state, id, context));
  if (context.timeoutMs && (*context.timeoutMs < 100 || *context.timeoutMs > 300000))
    return failure("mcp_invalid_deadline", "MCP: timeout must be 100..300000 ms", false);
  // The request may shorten the connection's timeout but not extend it: with 120000 configured,
  // 5000 gives 5000 and 300000 gives 120000.
  std::uint64_t ms = std::min(connection->timeoutMs, context.timeoutMs.value_or(connection->timeoutMs));
  auto limit = std::chrono::milliseconds(ms);
  auto admitted = VQ_TRY(mcp_admit_request(*connection, context));
  CallOutcome outcome = run_operation(connection, admitted.operation, std::move(name), std::move(arguments), limit);
  retire_operation(*connection, admitted.key);
  return outcome;
}

// Only the configuration digest has to match; the live binding is returned, so the caller can pick
// up a changed connection that has the same configuration.
Result<McpBinding> mcp_server_binding_checked(McpState& state, std::string_view id, const McpBinding& expected) {
  auto connection = VQ_TRY(mcp_find_server(state, id));
  McpBinding live = connection->binding();
  if (expected.configDigest != live.configDigest) return fail("MCP configuration changed");
  return live;
}

CallOutcome mcp_cancel_operation(McpState& state, std::string_view id, const McpRequestContext& context) {
  auto connection = VQ_TRY(mcp_check_binding(state, id, context));
  // A cancel may come before its call. Admission then creates the operation, and the flag set
  // below makes the later call with the same key end as cancelled without being sent.
  auto operation = VQ_TRY(mcp_admit_request(*connection, context)).operation;
  auto lock = operation->lock();
  if (lock.poisoned()) return failure("mcp_state_error", kStateUnavailable, true);
  // A finished operation keeps its flags, so the answer shows how it really ended. effectCancelled
  // stays false because cancelling ends the wait and does not undo what the server did.
  if (!lock->finished) lock->waitingCancelled = true;
  return Json{{"effectCancelled", false},
              {"finished", lock->finished},
              {"sent", lock->sent},
              {"waitingCancelled", lock->waitingCancelled}};
}

}  // namespace velquin::mcp
