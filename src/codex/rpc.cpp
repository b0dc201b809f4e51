/*
 * Sends JSON to the app-server's stdin one line at a time and, for requests, waits for the
 * matching reply. A request takes an id, parks a promise under it in the pending map, writes its
 * line and then blocks on the future. Plain lines skip the map and expect nothing back. All
 * writers hold the child lock for the whole write, so two lines cannot mix; where both locks are
 * needed, child is taken before pending replies.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "codex/internal.h"

namespace velquin::codex {

using detail::poisoned;

namespace {

// Every byte of the line, within the deadline: an app-server that stops reading cannot hold the
// child lock, and with it every other writer, for longer.
Status write_with_deadline(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(os_error(errno));
    // The cast drops fractions, so under one millisecond left counts as expired. This also keeps a
    // negative number from poll, which would take it as an endless wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Codex app-server: таймаут записи");
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out or is interrupted is no failure here: the loop tries the write once
    // more, and the check above then ends it if the time is gone.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Status write_to_child(const CodexState& state, const AppServerChild& child, const Json& value) {
  if (child.process.stdin_fd < 0) return fail("Codex app-server: нет stdin");
  return write_with_deadline(child.process.stdin_fd, dump_json(value) + "\n", state.settings.write_timeout);
}

// Erasing an id that is already gone does nothing, and a poisoned map is passed over because the
// caller already has the write error to return.
void forget_reply(CodexState& state, std::uint64_t id) {
  auto lock = state.pending_replies.lock();
  if (!lock.poisoned()) lock->erase(id);
}

Result<Json> send_request(CodexState& state, std::string_view method, Json params, std::string window) {
  std::uint64_t id = ++state.next_request_id;
  auto channel = std::make_shared<std::promise<Result<Json>>>();
  auto outcome = channel->get_future();
  Json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  Status written;
  {
    // The entry is made under the child lock, tagged with the app-server it goes to, so that
    // only that app-server's end fails it.
    auto child = state.child.lock();
    if (child.poisoned()) return poisoned();
    if (!child->has_value()) return fail(std::string(kNotRunning));
    {
      // Registered before the line is written, so even an immediate reply finds its entry. The
      // promise moves into the map, so dropping the entry there wakes the waiter with a
      // future_error.
      auto pending = state.pending_replies.lock();
      if (pending.poisoned()) return poisoned();
      (*pending)[id] = PendingReply{(*child)->instance, std::move(channel), std::string(method), std::move(window)};
    }
    written = write_to_child(state, **child, request);
  }
  if (!written) {
    forget_reply(state, id);
    return std::unexpected(written.error());
  }
  // The reply timeout starts only after the write has finished; the write has its own limit.
  if (outcome.wait_for(state.settings.reply_timeout) == std::future_status::ready) {
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      // closed without an outcome: as a time-out
    }
  }
  return fail(codex_error_with_stderr_tail(state, "Codex app-server: таймаут ответа"));
}

}  // namespace

Status codex_write_line(CodexState& state, const Json& value) {
  auto lock = state.child.lock();
  if (lock.poisoned()) return poisoned();
  if (!lock->has_value()) return fail(std::string(kNotRunning));
  return write_to_child(state, **lock, value);
}

Status codex_write_line_to(CodexState& state, std::uint64_t instance, const Json& value) {
  auto lock = state.child.lock();
  if (lock.poisoned()) return poisoned();
  // An answer meant for one app-server must not reach its successor, so a changed instance number
  // is treated like no process at all.
  if (!lock->has_value() || (*lock)->instance != instance) return fail(std::string(kNotRunning));
  return write_to_child(state, **lock, value);
}

Result<Json> codex_rpc_request(CodexState& state, std::string_view method, Json params) {
  return send_request(state, method, std::move(params), {});
}

Result<Json> codex_thread_start_request(CodexState& state, Json params, std::string window) {
  return send_request(state, "thread/start", std::move(params), std::move(window));
}

Result<std::string> detail::answered_id(Result<Json> reply, std::string_view method, const char* key) {
  Json result = VQ_TRY(std::move(reply));
  // With key "thread", {"thread":{"id":"t1"}} gives "t1"; a numeric id such as 7 is refused like a
  // missing one.
  const Json* id = json_at(result, {key, "id"});
  if (!id || !id->is_string()) return fail(fmt::format("Codex: ответ {} без id", method));
  return id->get<std::string>();
}

}  // namespace velquin::codex
