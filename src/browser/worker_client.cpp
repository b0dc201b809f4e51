// The browser worker: one short-lived node process per request, at most two at once, each
// ended with its whole tree when it runs too long.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "agent_kernel/agent_kernel.h"
#include "agent_tools/agent_tools.h"
#include "browser/browser.h"
#include "lib/shell/env/env.h"

namespace velquin::browser {

namespace {

constexpr int kMaxWorkers = 2;

struct WorkerSlots {
  std::mutex mu;
  std::condition_variable freed;
  int running = 0;
};

WorkerSlots& worker_slots() {
  // Never deleted, so a call still running while the process exits finds the mutex alive.
  static auto* slots = new WorkerSlots();
  return *slots;
}

// True means the caller now owes one release; false means no slot came free within `wait` and
// nothing is owed.
bool take_browser_worker_slot(std::chrono::milliseconds wait) {
  auto& slots = worker_slots();
  std::unique_lock lock(slots.mu);
  if (!slots.freed.wait_for(lock, wait, [&] { return slots.running < kMaxWorkers; })) return false;
  ++slots.running;
  return true;
}

void release_browser_worker_slot() {
  auto& slots = worker_slots();
  std::lock_guard lock(slots.mu);
  if (slots.running > 0) --slots.running;
  // One freed slot can serve one waiter, so waking one is enough.
  slots.freed.notify_one();
}

// Pays back the slot on every way out of the call. Create it only after take_browser_worker_slot
// succeeded, or it gives back a slot that another call holds.
struct SlotHold {
  ~SlotHold() { release_browser_worker_slot(); }
};

// A pipe may take only part of the data at a time, so the part written is cut off the front and
// the rest tried again. An interrupted write is repeated, not reported.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads to the end but no further than `cap` bytes, so an oversize reply is seen without reading it all.
Result<std::string> browser_worker_stdout_reader(int fd, std::size_t cap) {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    // Asks for no more than is still missing up to the cap: with a cap of 10 and 7 bytes read, at
    // most 3.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Only a boolean true in "ok" counts as success: {"ok":true} gives null, {"ok":true,"result":5}
// gives 5. Otherwise a text in "error" becomes the failure, and any other shape gets the general
// message.
Result<Json> reply_outcome(const Json& reply) {
  auto ok = reply.find("ok");
  if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = reply.find("result");
    return result == reply.end() ? Json(nullptr) : *result;
  }
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail("Браузер недоступен.");
}

// With no local hosts listed the default policy stands. Otherwise an address passes if it is
// public or if its text form equals a listed entry exactly; the list is copied, so the policy may
// outlive the settings.
agent_tools::AddressPolicy worker_address_policy(const BrowserWorkerSettings& settings) {
  agent_tools::AddressPolicy policy;
  if (settings.allowed_local_hosts.empty()) return policy;
  auto allowed = settings.allowed_local_hosts;
  policy.allow = [allowed](const agent_tools::IpAddress& ip) {
    return agent_tools::is_public_address(ip) || std::find(allowed.begin(), allowed.end(), ip.text()) != allowed.end();
  };
  return policy;
}

}  // namespace

Result<BrowserWorkerSettings> default_browser_worker_settings() {
  auto kernel = VQ_TRY(agent_kernel::resolve_kernel_installation(agent_kernel::default_kernel_host()));
  BrowserWorkerSettings settings;
  settings.node = kernel.node;
  // Two levels up from the kernel script: /k/dist/main.mjs leads to /k/browser-worker/worker.mjs.
  settings.script = kernel.script.parent_path().parent_path() / "browser-worker" / "worker.mjs";
  std::error_code ec;
  if (!fs::is_regular_file(settings.script, ec))
    return fail("Kernel runtime is missing from this installation; reinstall the app");
  return settings;
}

// Takes a slot, starts the worker, writes one line of JSON, closes its input, then collects the
// output on a second thread while this one watches for exit or the time limit. The reply is judged
// only after both are done.
Result<Json> browser_worker_call(const BrowserWorkerSettings& settings, const Json& request) {
  if (!take_browser_worker_slot(settings.slot_wait)) return fail("Браузеры заняты; повторите чтение позже.");
  SlotHold hold;

  platform::SpawnSpec spec;
  spec.program = settings.node.string();
  spec.args = {settings.script.string(), "--browser-worker"};
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  // The worker drives a browser at pages of the outside world: it gets no secrets of ours.
  shell::child_env_allowlist(spec);
  auto started = platform::spawn_process(spec);
  if (!started) return fail("Не удалось запустить браузерный модуль.");
  platform::ChildProcess child = *started;
  if (child.stdin_fd < 0) {
    shell::kill_process_tree(child);
    return fail("browser input unavailable");
  }
  if (!write_all(child.stdin_fd, dump_json(request) + "\n")) {
    shell::kill_process_tree(child);
    return fail("Браузерный модуль не принял запрос.");
  }
  ::close(child.stdin_fd);
  // The closed input tells the worker that no more is coming. The number is forgotten because the
  // system may hand it out again for another file.
  child.stdin_fd = -1;
  if (child.stdout_fd < 0) {
    shell::kill_process_tree(child);
    return fail("browser output unavailable");
  }

  // Belongs to the reader thread until the join below; nothing may look at it earlier.
  Result<std::string> output = fail("browser reader stopped");
  int out_fd = child.stdout_fd;
  child.stdout_fd = -1;
  // Reading runs beside the wait because a worker with more output than the pipe holds would block
  // and never exit. The extra byte reveals an oversize reply: with max_reply 100 the reader stops
  // at 101, which the size check then refuses.
  std::thread reader([&output, out_fd, cap = settings.max_reply + 1] {
    output = browser_worker_stdout_reader(out_fd, cap);
    ::close(out_fd);
  });

  bool failed = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Three outcomes: the check itself failed, the child is still running (empty inside), or it
    // ended with an exit code, where anything but 0 is a failure.
    auto exited = platform::try_wait_child(child);
    if (!exited) {
      shell::kill_process_tree(child);
      failed = true;
      break;
    }
    if (*exited) {
      failed = **exited != 0;
      break;
    }
    // Tested after the exit check, so a worker that has just finished is not counted as late.
    if (std::chrono::steady_clock::now() - start >= settings.run_limit) {
      shell::kill_process_tree(child);
      failed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The reader ends when the pipe closes or the cap is reached. Killing the whole tree matters
  // here: a surviving descendant that holds the output open could keep this join waiting.
  reader.join();
  if (!output) return fail("browser read failed");
  if (failed) return fail("Браузерное чтение прервано или превысило время ожидания.");
  if (output->size() > settings.max_reply) return fail("Слишком большой снимок страницы.");
  auto reply = parse_json(*output);
  if (!reply) return fail("Браузер вернул неверный JSON.");
  return reply_outcome(*reply);
}

Result<Json> list_worker_browsers(const BrowserWorkerSettings& settings) {
  return browser_worker_call(settings, Json{{"action", "list"}});
}

Result<Json> browser_worker_read(const BrowserWorkerSettings& settings, std::string_view url,
                                 const std::optional<std::string>& browser) {
  // The address is checked before a slot is taken or a process started, and the worker receives
  // the checked form.
  std::string checked = VQ_TRY(agent_tools::parse_fetch_url(url, worker_address_policy(settings)));
  Json request{{"action", "read"}, {"browser", browser.value_or("auto")}, {"url", checked}};
  if (!settings.allowed_local_hosts.empty()) request["allowLocal"] = settings.allowed_local_hosts;
  return browser_worker_call(settings, request);
}

namespace {

Result<Json> read_with_default_settings(const std::string& url, const std::optional<std::string>& browser) {
  auto settings = default_browser_worker_settings();
  // A bad address is reported ahead of a missing runtime, so the caller learns of its own mistake
  // first.
  if (!settings) {
    VQ_TRY_STATUS(agent_tools::parse_fetch_url(url));
    return std::unexpected(settings.error());
  }
  return browser_worker_read(*settings, url, browser);
}

// The page reader keeps what it is given, and the markup is only the search's to read.
Result<Json> without_markup(Result<Json> page) {
  // A failed read and a page that is no object pass through unchanged.
  if (page && page->is_object()) page->erase("html");
  return page;
}

}  // namespace

// Looks up the installation anew on each read, while the overload below keeps the settings it was
// given.
BrowserPageRead make_browser_page_read() {
  return [](const std::string& url, const std::optional<std::string>& browser) {
    return without_markup(read_with_default_settings(url, browser));
  };
}

BrowserPageRead make_browser_page_read(BrowserWorkerSettings settings) {
  return [settings = std::move(settings)](const std::string& url, const std::optional<std::string>& browser) {
    return without_markup(browser_worker_read(settings, url, browser));
  };
}

// Same read as make_browser_page_read, but "html" stays in the page.
BrowserPageRead make_result_page_read() { return read_with_default_settings; }

BrowserPageRead make_result_page_read(BrowserWorkerSettings settings) {
  return [settings = std::move(settings)](const std::string& url, const std::optional<std::string>& browser) {
    return browser_worker_read(settings, url, browser);
  };
}

}  // namespace velquin::browser
