/*
 * Keeps the table of running MCP servers and ends their connections. Connections sit in
 * state.connections by id, while state.lifecycle gives each id a lock of its own, held while a
 * stop checks and removes the entry. Ending a connection flags it as stopped, then for stdio fails
 * the waiting calls and kills the process. Removal and shutdown take entries out under the table's
 * lock and do that slower work after releasing it.
 */
#include <unistd.h>

#include "lib/shell/env/env.h"
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

constexpr std::size_t kMaxLifecycleIds = 1024;
constexpr std::size_t kMaxIdBytes = 256;

// Writes the containers itself and leaves keys and scalars to dump_json, which gives one text per
// value whatever order its keys came in: {"b":1,"a":[2,3]} becomes {"a":[2,3],"b":1}. The config
// digest rests on this.
void write_canonical(const Json& value, std::string& out) {
  if (value.is_object()) {
    // nlohmann keeps object members sorted by the bytes of their keys.
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += dump_json(Json(it.key()));
      out += ':';
      write_canonical(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write_canonical(value[i], out);
    }
    out += ']';
  } else {
    out += dump_json(value);
  }
}

std::string now_nanos_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 would count below zero; the clamp keeps a minus sign out of the
  // hyphen-joined generation.
  return std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

// Gives the same lock object for the same id on every call, which is what makes it a lock per
// server. A known id still succeeds when the map is full; only a new one is refused at 1024
// entries.
Result<std::shared_ptr<Guarded<std::monostate>>> mcp_lifecycle_register(McpState& state, std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return fail("MCP: invalid server id");
  auto lock = state.lifecycle.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  auto it = lock->find(std::string(id));
  if (it != lock->end()) return it->second;
  if (lock->size() >= kMaxLifecycleIds) return fail("MCP: server lifecycle limit");
  auto entry = std::make_shared<Guarded<std::monostate>>();
  lock->emplace(std::string(id), entry);
  return entry;
}

Result<std::shared_ptr<McpConnection>> mcp_find_server(McpState& state, std::string_view id) {
  auto lock = state.connections.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  auto it = lock->find(std::string(id));
  if (it == lock->end()) return fail(fmt::format("MCP-сервер «{}» не запущен", id));
  return it->second;
}

// An id that is not in the table counts as success, so removing a server twice is no error.
Status mcp_remove_server(McpState& state, std::string_view id) {
  std::shared_ptr<McpConnection> removed;
  {
    auto lock = state.connections.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    auto it = lock->find(std::string(id));
    if (it == lock->end()) return {};
    removed = std::move(it->second);
    lock->erase(it);
  }
  mcp_connection_stop(*removed);
  return {};
}

// Swapping the map out under the lock leaves each sender to one caller: a reply that comes later
// finds no entry, and a second call finds an empty map. The senders run with the lock released.
void mcp_fail_pending(McpStdioTransport& transport, std::string_view message) {
  PendingMap taken;
  {
    auto lock = transport.pending.lock();
    if (lock.poisoned()) return;
    taken.swap(*lock);
  }
  for (auto& [id, sender] : taken) sender->send(fail(std::string(message)));
}

void mcp_kill_server_process(McpStdioTransport& transport) {
  auto lock = transport.child.lock();
  if (lock.poisoned() || lock->pid <= 0) return;
  shell::kill_process_tree(*lock);
  // Marks the process as dealt with. The system may reuse the number, so a second kill on the old
  // pid could hit a stranger.
  lock->pid = -1;
}

bool mcp_connection_stop(McpConnection& connection) {
  bool was = connection.stopped.exchange(true);
  auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&connection.transport);
  if (!stdio || !*stdio) return was;
  (*stdio)->closed = true;
  // `closed` is already set here, so a writer stuck on a full pipe gives up within one slice of
  // wait_writable.
  mcp_fail_pending(**stdio, kConnectionStopped);
  mcp_kill_server_process(**stdio);
  return was;
}

Status mcp_stop_server_checked(McpState& state, std::string_view id, const std::optional<McpBinding>& binding) {
  auto lifecycle = VQ_TRY(mcp_lifecycle_register(state, id));
  // A listing may hold the id while it writes to a server that stopped reading. The connection
  // this stop is going to remove is ended first, which frees that writer, so the stop never
  // waits on it.
  if (auto live = mcp_find_server(state, id); live && (!binding || (*live)->binding() == *binding))
    mcp_connection_stop(**live);
  auto held = lifecycle->lock();
  if (held.poisoned()) return fail(std::string(kPoisonedLock));
  // Compared again under the id's lock, since the connection may have been replaced after the
  // early stop; a newer one must not be removed in its place.
  if (binding) {
    auto connection = VQ_TRY(mcp_find_server(state, id));
    if (connection->binding() != *binding) return fail("MCP: connection changed before stop");
  }
  return mcp_remove_server(state, id);
}

void mcp_shutdown_all(McpState& state) {
  // Set before the table is emptied. mcp_initialize_handshake reads it under the table's lock, so
  // a late handshake either is refused or lands in the table in time to be taken here.
  state.closing = true;
  std::map<std::string, std::shared_ptr<McpConnection>> taken;
  {
    auto lock = state.connections.lock();
    if (lock.poisoned()) return;
    taken.swap(*lock);
  }
  for (auto& [id, connection] : taken) mcp_connection_stop(*connection);
}

std::shared_ptr<McpConnection> mcp_connection_new(McpState& state, McpTransport transport, Json config,
                                                  std::uint64_t timeoutMs) {
  auto connection = std::make_shared<McpConnection>();
  connection->configDigest = sha256_hex(canonical_json(config));
  std::uint64_t seq = state.generationSeq.fetch_add(1);
  // Process id, time and counter, such as "812-5000-3"; the counter tells apart two connections
  // made at the same clock reading.
  connection->generation = fmt::format("{}-{}-{}", ::getpid(), now_nanos_text(), seq);
  connection->transport = std::move(transport);
  connection->timeoutMs = timeoutMs;
  connection->operationLimits = state.operationLimits;
  return connection;
}

}  // namespace velquin::mcp
