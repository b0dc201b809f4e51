/*
 * Passes tool requests to the front end and matches its answers to the waiting threads. Each
 * request stores a promise under a fresh id, emits an event carrying that id and blocks on the
 * future; the reply call finds the promise by id and fulfils it. The pending map is the one
 * meeting point of the two sides.
 */
#include "codex_mcp/codex_mcp.h"

namespace velquin::codex_mcp {

namespace {

void forget(CodexMcpState& state, std::uint64_t id) {
  auto lock = state.pending.lock();
  if (!lock.poisoned()) lock->erase(id);
}

}  // namespace

RelayOutcome codex_mcp_relay_tool_request(platform::Shell& shell, CodexMcpState& state, std::string_view method,
                                          const Json& params, std::chrono::milliseconds wait) {
  if (state.closing) return fail(std::string(kToolNoAnswer));
  std::uint64_t id = ++state.next_request_id;
  auto channel = std::make_shared<std::promise<RelayOutcome>>();
  auto answer = channel->get_future();
  {
    auto lock = state.pending.lock();
    if (lock.poisoned()) return fail(std::string(kMcpQueueBusy));
    (*lock)[id] = channel;
  }
  channel.reset();  // the map holds the only sending end: dropping it there closes the channel
  // Emitted only after the entry is in the map, so a very quick reply still finds it.
  shell.emit("codex-mcp-request", Json{{"requestId", id}, {"method", method}, {"params", params}});
  RelayOutcome outcome = fail(std::string(kToolNoAnswer));
  if (answer.wait_for(wait) == std::future_status::ready) {
    try {
      outcome = answer.get();
    } catch (const std::future_error&) {
      // closed without an answer: the time-out text stands
    }
  }
  // After a time-out this makes a late reply return false; after an answer the entry is already
  // gone and nothing happens.
  forget(state, id);
  return outcome;
}

Result<bool> codex_mcp_reply(CodexMcpState& state, std::uint64_t request_id, const std::optional<Json>& result,
                             const std::optional<std::string>& error) {
  RelayChannel channel;
  {
    auto lock = state.pending.lock();
    if (lock.poisoned()) return fail(std::string(kMcpQueueBusy));
    auto it = lock->find(request_id);
    if (it == lock->end()) return false;
    // Taken out of the map under the lock, so a second reply to the same id finds nothing and the
    // promise is set only once.
    channel = std::move(it->second);
    lock->erase(it);
  }
  // An error wins when both are given; with neither, the waiter receives a null result.
  if (error) channel->set_value(fail(*error));
  else channel->set_value(result.value_or(Json(nullptr)));
  return true;
}

}  // namespace velquin::codex_mcp
