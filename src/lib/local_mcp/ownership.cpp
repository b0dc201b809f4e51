/*
 * Decides whether the server answering at a service's address belongs to the child process the
 * application started, and whether it is approved for use. sidecar_owner forms the verdict,
 * add_owner copies it into the status JSON, and approve_stranger stores a yes in the shared
 * approved set, which sidecar_owner reads on its next run. The listener string ties these steps
 * together: an approval is kept under that exact text, so a different text needs a new one.
 */
#include <pwd.h>

#include <set>

#include <fmt/ranges.h>

#include "lib/local_mcp/local_mcp.h"
#include "platform/listeners/listeners.h"
#include "url/url.h"

namespace velquin::local_mcp {

namespace {

// The port of a loopback http URL, the only kind whose listener can be looked up here.
std::optional<std::uint16_t> loopback_port(std::string_view address) {
  auto u = url::parse(trim(address));
  if (!u || u->scheme != "http") return std::nullopt;
  if (u->host != "127.0.0.1" && u->host != "localhost" && u->host != "[::1]") return std::nullopt;
  return static_cast<std::uint16_t>(u->port.value_or(80));
}

std::optional<std::string> user_name(unsigned uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. A
  // record too long for the buffer is an error code and also ends as no name.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

// What the machine tells of the listener: the yes is given to its sockets, so a server that
// takes the port later is asked about again.
void describe_listener(SidecarOwner& owner, std::uint16_t port) {
  auto listener = platform::loopback_listener(port);
  Json server = {{"port", port}, {"pid", nullptr}, {"program", nullptr}, {"user", nullptr}};
  if (!listener) {
    owner.listener = fmt::format("{}:?", port);
    owner.server = std::move(server);
    return;
  }
  // Port 7610 with sockets 41 and 42 would give "7610:41,42"; this text is the key an approval is
  // stored under.
  owner.listener = fmt::format("{}:{}", port, fmt::join(listener->sockets, ","));
  if (listener->pid) server["pid"] = *listener->pid;
  if (!listener->program.empty()) server["program"] = listener->program;
  if (listener->uid)
    if (auto name = user_name(*listener->uid)) server["user"] = *name;
  owner.server = std::move(server);
}

std::string why_foreign(std::optional<int> own_pid, std::optional<bool> ours) {
  // An empty `ours` can come only from a process-tree lookup that gave no answer, and that lookup
  // needs a pid, so this test does not hide the missing-child case below.
  if (!ours) return "listener-unseen";
  if (!own_pid) return "not-started-here";
  return "other-process";
}

bool approved_listener(Guarded<std::set<std::string>>& approved, const std::string& listener) {
  auto lock = approved.lock();
  // A poisoned lock counts as no approval.
  return !lock.poisoned() && lock->contains(listener);
}

}  // namespace

SidecarOwner sidecar_owner(std::string_view base, bool running, std::optional<int> own_pid,
                           Guarded<std::set<std::string>>& approved) {
  SidecarOwner owner;
  if (!running) return owner;
  auto port = loopback_port(base);
  if (!port) {
    owner.foreign = true;
    owner.reason = "not-on-this-computer";
    // Without a port there are no sockets to name, so the approval is tied to the address text
    // itself.
    owner.listener = "url:" + trim(base);
    owner.trusted = approved_listener(approved, owner.listener);
    return owner;
  }
  // With no child the answer is a plain false, not empty, which leads why_foreign to
  // "not-started-here".
  std::optional<bool> ours = own_pid ? platform::listener_in_tree(*own_pid, *port) : std::optional<bool>(false);
  // An empty optional is not equal to true, so a lookup without an answer is treated as foreign.
  if (ours == true) {
    owner.trusted = true;
    return owner;
  }
  owner.foreign = true;
  owner.reason = why_foreign(own_pid, ours);
  describe_listener(owner, *port);
  // Must follow describe_listener, which fills in the listener text looked up here.
  owner.trusted = approved_listener(approved, owner.listener);
  return owner;
}

void add_owner(Json& status, const SidecarOwner& owner) {
  status["foreign"] = owner.foreign;
  status["foreignReason"] = owner.reason;
  status["foreignServer"] = owner.foreign ? owner.server : Json(nullptr);
  status["listener"] = owner.listener;
  status["trusted"] = owner.trusted;
}

Status approve_stranger(const SidecarOwner& now, std::string_view listener, Guarded<std::set<std::string>>& approved) {
  // The caller sends back the listener text it was shown. If the fresh one differs, the approval
  // was meant for another server and is not stored.
  if (listener.empty() || now.listener != listener)
    return fail("Сервер на этом адресе сменился или больше не отвечает. Проверьте его состояние ещё раз.");
  if (!now.foreign) return {};
  auto lock = approved.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  lock->insert(std::string(listener));
  return {};
}

std::string stranger_refusal(std::string_view name, const SidecarOwner& owner) {
  // Only describe_listener fills in the server object, so an address whose port could not be read
  // gets the wording without a port.
  std::string where = owner.server.is_object() && owner.server["port"].is_number()
                          ? fmt::format("на порту {}", owner.server["port"].get<int>())
                          : std::string("по этому адресу");
  std::string program;
  if (owner.server.is_object() && owner.server["program"].is_string())
    program = fmt::format(" ({})", owner.server["program"].get<std::string>());
  return fmt::format(
      "{}: {} отвечает сервер, который запустило не приложение{}. Приложение не передаёт ему ни токен, ни "
      "инструменты, пока вы не подтвердите этот сервер в настройках (раздел «Разработчик») или не закроете его.",
      name, where, program);
}

}  // namespace velquin::local_mcp
