/*
 * Turns the output pipes of an app-server into replies, events and requests held for the user.
 * Each pipe gets its own thread: standard output goes line by line through codex_handle_line,
 * which settles a waiting call, holds or refuses a request, or emits an event, while standard
 * error feeds the log and the tail. The threads share CodexState through its locks, and records
 * carry an instance number so that one app-server's messages and its end leave another's records
 * alone. When standard output ends, end_of_stream releases the child, fails the waiting calls and
 * drops the instance's records.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "codex/internal.h"
#include "lib/shell/env/env.h"

namespace velquin::codex {

namespace {

// Counted in bytes and applied to string ids only; an id of exactly 256 bytes still passes.
constexpr std::size_t kMaxApprovalIdBytes = 256;

// A method missing here is refused by serve_request unless it is a question. The last two name
// their thread differently, which approval_thread takes care of.
constexpr std::array kApprovalMethods = {std::string_view("item/commandExecution/requestApproval"),
                                         std::string_view("item/fileChange/requestApproval"),
                                         std::string_view("execCommandApproval"),
                                         std::string_view("applyPatchApproval")};

// Lines of a pipe through one 8 KiB buffer; a line may be longer than the buffer, not than `limit`.
class LineReader {
 public:
  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // The next line with its newline, or the last piece before the end; none at the end, on an
  // error, or at a line whose bytes before the newline pass the limit (then `overlong()`).
  std::optional<std::string> next() {
    // Collects a line that spans several buffer fills; it is empty at the start of each call.
    std::string line;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        // An unterminated last line is still handed out; the call after it finds nothing and
        // reports the end.
        if (line.empty()) return std::nullopt;
        return line;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t body = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      // Checked before appending, so memory stays bounded by the limit. With a limit of 10000, a
      // first piece of 8192 bytes is kept, and a second with 3000 bytes before its newline gives
      // 11192 and is refused. The newline itself is not counted. The position stays on the refused
      // piece, which lets skip_line carry on from there.
      if (line.size() + body > limit_) {
        overlong_ = true;
        return std::nullopt;
      }
      std::size_t take = nl ? body + 1 : body;
      line.append(start, take);
      pos_ += take;
      if (nl) return line;
    }
  }
  bool overlong() const { return overlong_; }

  // Past an overlong line: drops the rest of it, up to its newline. False at the end.
  bool skip_line() {
    overlong_ = false;
    for (;;) {
      if (pos_ == len_ && !fill()) return false;
      const void* nl = std::memchr(buf_ + pos_, '\n', len_ - pos_);
      if (!nl) {
        pos_ = len_;
        continue;
      }
      // Stands just after the newline, so the next call to next() begins with a fresh line.
      pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1;
      return true;
    }
  }

 private:
  // Replaces the buffer's content, so it may be called only once every buffered byte has been
  // used. End of file and a read error look the same to the callers.
  bool fill() {
    pos_ = len_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      // A signal that interrupts the read is not the end of the stream.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::size_t limit_;
  // Set by next() and cleared by skip_line(); it tells a refused line from the end of the pipe,
  // since next() returns nothing for both.
  bool overlong_ = false;
  char buf_[8192];
  // The unread bytes are those from pos_ up to len_; equal values mean the buffer is used up.
  std::size_t pos_ = 0, len_ = 0;
};

// Invalid UTF-8 is dealt with before trimming, so the result can be parsed or logged as text. A
// line of nothing but white space comes out empty, and both readers skip it.
std::string clean_line(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return trim_unicode(text);
}

bool is_approval(std::string_view method) {
  return std::find(kApprovalMethods.begin(), kApprovalMethods.end(), method) != kApprovalMethods.end();
}

std::optional<std::int64_t> signed_id(const Json& id) {
  // Unsigned values are tested first because the JSON library counts them as integers too.
  // 9223372036854775807 is accepted, while 9223372036854775808 gives no id instead of wrapping to
  // a negative number.
  if (id.is_number_unsigned()) {
    auto v = id.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// Returns a copy. A missing key, an explicit null and a value that is not an object all give null,
// so callers need one test for the three.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Ties the new thread to its app-server and window. may_hold and codex_event_audience rely on this
// entry, and a result without a string id leaves none.
void remember_thread(CodexState& state, std::uint64_t instance, std::string window, const Json& result) {
  const Json* id = json_at(result, {"thread", "id"});
  if (!id || !id->is_string()) return;
  auto lock = state.threads.lock();
  if (!lock.poisoned()) (*lock)[id->get<std::string>()] = ThreadRecord{instance, std::move(window)};
}

// The thread a message names: its "threadId", a started thread's "thread"."id", or an older
// conversation's "conversationId".
const Json* named_thread(const Json& message) {
  const Json* params = json_at(message, {"params"});
  if (!params || !params->is_object()) return nullptr;
  // The first string found wins, in this order; a member of another type is passed over.
  for (const Json* id : {json_at(*params, {"threadId"}), json_at(*params, {"thread", "id"}), json_at(*params, {"conversationId"})})
    if (id && id->is_string()) return id;
  return nullptr;
}

// The audience is worked out first and its lock released again, so no thread lock is held while
// the shell emits.
void emit_codex_event(platform::Shell& shell, CodexState& state, const Json& message) {
  EventAudience audience = codex_event_audience(state, message);
  switch (audience.kind) {
    case EventAudience::Kind::Every: return shell.emit("codex-event", message);
    case EventAudience::Kind::One: return shell.emit_to(audience.window, "codex-event", message);
    case EventAudience::Kind::Nobody: return;
  }
}

// A request held for the user comes from an app-server that completed "initialize", names a
// thread this application started in it, and finds room among those already held.
template <class Record>
bool may_hold(CodexState& state, std::uint64_t instance, const Json& thread, Guarded<std::map<std::string, Record>>& held) {
  // Comparing instance numbers also turns away requests that arrive before this app-server's
  // "initialize" was answered, since `initialized` then holds another value.
  if (state.initialized.load() != instance || !thread.is_string()) return false;
  {
    auto lock = state.threads.lock();
    if (lock.poisoned()) return false;
    auto it = lock->find(thread.get_ref<const std::string&>());
    if (it == lock->end() || it->second.instance != instance) return false;
  }
  // Taken only after the thread lock is released, so the two locks are never held together here.
  auto lock = held.lock();
  return !lock.poisoned() && lock->size() < kMaxPendingRequests;
}

// JSON-RPC ids: an integer within the signed 64-bit range, or a string.
bool request_id_ok(const Json& id) { return id.is_string() || signed_id(id).has_value(); }

// Matches a reply to the call that waits for it. The caller must have checked that "id" is
// present. Replies with an unknown id, or with one that belongs to another instance, are ignored.
void deliver_reply(CodexState& state, std::uint64_t instance, const Json& message) {
  auto id = signed_id(message["id"]);
  // The map's keys are unsigned, so a negative id such as -1 would otherwise turn into a huge key.
  if (!id || *id < 0) return;
  PendingReply entry;
  {
    auto lock = state.pending_replies.lock();
    if (lock.poisoned()) return;
    auto it = lock->find(static_cast<std::uint64_t>(*id));
    if (it == lock->end() || it->second.instance != instance) return;
    // The entry leaves the map under the lock, and the waiting caller is woken after it is
    // released. A second reply with the same id then finds nothing to settle.
    entry = std::move(it->second);
    lock->erase(it);
  }
  // A reply with an "error" member fails the call with that member's JSON as the text, whether or
  // not a "result" is there too.
  if (message.contains("error")) return entry.channel->set_value(fail(dump_json(message["error"])));
  Json result = member_or_null(message, "result");
  // Known before the caller hears of it, so that nothing the app-server says next is refused
  // for coming too early.
  if (entry.method == "initialize") state.initialized.store(instance);
  if (entry.method == "thread/start") remember_thread(state, instance, std::move(entry.window), result);
  entry.channel->set_value(std::move(result));
}

// Keeps what is needed to match an answer later. `params` must hold "threadId" and "turnId", which
// queue_question checks beforehand. A question without an id keeps its place as null:
// [{"id":"a"},{}] gives ["a",null].
Json question_record(std::string_view method, const Json& params) {
  Json ids = Json::array();
  const Json* questions = json_at(params, {"questions"});
  if (questions && questions->is_array())
    for (const Json& q : *questions) ids.push_back(member_or_null(q, "id"));
  return Json{{"threadId", params["threadId"]},
              {"turnId", params["turnId"]},
              {"dynamic", method == "item/tool/call"},
              {"questionIds", std::move(ids)}};
}

// Holds a question until it is answered or closed. One that fails a check is refused at once, so
// the app-server does not wait for an answer that cannot come.
void queue_question(platform::Shell& shell, CodexState& state, std::uint64_t instance, const Json& message,
                    std::string_view method, const Json& params) {
  const Json& id = message["id"];
  Json thread = member_or_null(params, "threadId");
  if (!request_id_ok(id) || !non_empty_text(thread) || !non_empty_text(member_or_null(params, "turnId")) ||
      !may_hold(state, instance, thread, state.pending_questions)) {
    codex_reject_server_request(state, instance, id, method);
    return;
  }
  {
    // Stored before the event goes out, so the entry is already there when the page answers.
    auto lock = state.pending_questions.lock();
    if (!lock.poisoned()) (*lock)[codex_request_key(id)] = PendingQuestion{instance, question_record(method, params)};
  }
  emit_codex_event(shell, state, message);
}

Json approval_thread(std::string_view method, const Json& params) {
  return member_or_null(params, detail::is_conversation_approval(method) ? "conversationId" : "threadId");
}

// Works like queue_question, except that a missing turn is allowed and stored as null, string ids
// have a length limit, and the event goes out under its own name through a plain emit instead of
// codex_event_audience.
void relay_approval(platform::Shell& shell, CodexState& state, std::uint64_t instance, const Json& message,
                    std::string_view method, const Json& params) {
  const Json& id = message["id"];
  Json thread = approval_thread(method, params);
  if (!request_id_ok(id) || (id.is_string() && id.get_ref<const std::string&>().size() > kMaxApprovalIdBytes) ||
      !may_hold(state, instance, thread, state.pending_approvals)) {
    codex_reject_server_request(state, instance, id, method);
    return;
  }
  {
    auto lock = state.pending_approvals.lock();
    if (!lock.poisoned())
      (*lock)[codex_request_key(id)] =
          PendingApproval{instance, std::move(thread), member_or_null(params, "turnId"), std::string(method)};
  }
  shell.emit("codex-approval", Json{{"id", id}, {"method", method}, {"params", params}});
}

// Handles messages with both an id and a method, which expect an answer. Whatever is neither a
// question nor a known approval is refused here, including tool calls for other tools.
void serve_request(platform::Shell& shell, CodexState& state, std::uint64_t instance, const Json& message,
                   std::string_view method) {
  Json params = member_or_null(message, "params");
  if (codex_is_question_request(method, params)) return queue_question(shell, state, instance, message, method, params);
  if (is_approval(method)) return relay_approval(shell, state, instance, message, method, params);
  codex_bridge_log(fmt::format("denied server request {}", method));
  codex_reject_server_request(state, instance, message["id"], method);
}

// The turn a "turn/completed" names: its "turnId", else "turn"."id"; none when it names neither.
std::optional<Json> completed_turn(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  // A "turnId" that is present wins even when it is null; "turn" is looked at only when the key is
  // absent.
  if (auto it = params.find("turnId"); it != params.end()) return *it;
  if (const Json* id = json_at(params, {"turn", "id"})) return *id;
  return std::nullopt;
}

// Shared by questions and approvals, which keep their thread and turn in different places;
// `thread_of` and `turn_of` fetch them. A resolved request removes the one entry with its key,
// while a completed turn removes the entries of that turn. Either way the instance and the thread
// must match as well.
template <class Record>
void drop_matching(Guarded<std::map<std::string, Record>>& map, std::uint64_t instance, const Json& params,
                   bool resolved, auto thread_of, auto turn_of) {
  Json thread = member_or_null(params, "threadId");
  // Without a "requestId" the key is the text of a JSON null, which matches no held entry because
  // request_id_ok admits only strings and integers.
  std::string key = codex_request_key(member_or_null(params, "requestId"));
  std::optional<Json> turn = resolved ? std::nullopt : completed_turn(params);
  if (!resolved && !turn) return;
  auto lock = map.lock();
  if (lock.poisoned()) return;
  std::erase_if(*lock, [&](const auto& entry) {
    const Record& r = entry.second;
    if (r.instance != instance || thread_of(r) != thread) return false;
    return resolved ? entry.first == key : turn_of(r) == *turn;
  });
}

// The two kinds are held in separate maps, and the message does not say which one it means, so
// both are searched.
void drop_closed(CodexState& state, std::uint64_t instance, const Json& params, bool resolved) {
  drop_matching(
      state.pending_questions, instance, params, resolved, [](const PendingQuestion& q) { return member_or_null(q.record, "threadId"); },
      [](const PendingQuestion& q) { return member_or_null(q.record, "turnId"); });
  drop_matching(
      state.pending_approvals, instance, params, resolved, [](const PendingApproval& a) { return a.threadId; },
      [](const PendingApproval& a) { return a.turnId; });
}

// ---------------------------------------------------------------------------------------------
// The end of an app-server's output

// Its exit status once it has ended within the settle time; a child that closed its output but
// still runs is ended, so no app-server is left behind without an owner.
std::optional<int> release_own_child(CodexState& state, std::uint64_t instance, std::chrono::steady_clock::time_point deadline) {
  // The lock is taken anew in each round and released during the short sleep, so other threads can
  // reach the child in between. A deadline already reached still allows one full check.
  for (;;) {
    {
      auto lock = state.child.lock();
      // Someone else has already taken the child, or a newer app-server stands in its place; there
      // is nothing to release.
      if (lock.poisoned() || !lock->has_value() || (*lock)->instance != instance) return std::nullopt;
      bool ended = platform::child_has_ended((*lock)->process);
      if (ended || std::chrono::steady_clock::now() >= deadline) {
        // Moved out and cleared before anything else, so no other holder of the lock can find a
        // child that is being ended.
        AppServerChild child = std::move(**lock);
        lock->reset();
        std::optional<int> code;
        if (ended) {
          auto status = platform::try_wait_child(child.process);
          if (status && *status) code = **status;
        } else {
          shell::kill_process_tree(child.process);
        }
        platform::close_child_pipes(child.process);
        return code;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Entries are collected under the lock and failed after it is released, so a caller that wakes up
// can take the lock at once.
void fail_own_replies(CodexState& state, std::uint64_t instance, const std::string& text) {
  std::vector<PendingReply> failed;
  {
    auto lock = state.pending_replies.lock();
    if (lock.poisoned()) return;
    for (auto it = lock->begin(); it != lock->end();) {
      if (it->second.instance != instance) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second));
      it = lock->erase(it);
    }
  }
  for (auto& entry : failed) entry.channel->set_value(fail(text));
}

template <class Record>
void drop_instance(Guarded<std::map<std::string, Record>>& map, std::uint64_t instance) {
  auto lock = map.lock();
  if (!lock.poisoned()) std::erase_if(*lock, [&](const auto& e) { return e.second.instance == instance; });
}

// After this, events that name one of these threads go to the main window, and may_hold refuses
// requests for them.
void forget_threads(CodexState& state, std::uint64_t instance) {
  auto lock = state.threads.lock();
  if (!lock.poisoned()) std::erase_if(*lock, [&](const auto& e) { return e.second.instance == instance; });
}

// `cause`: why the bridge ended the app-server itself; the message then says so.
void end_of_stream(platform::Shell& shell, CodexState& state, std::uint64_t instance,
                   const std::shared_future<void>& stderr_done, std::optional<std::string_view> cause) {
  auto now = std::chrono::steady_clock::now();
  // One deadline covers both waits. If the settle time were 500 ms and standard error ended after
  // 100 ms, the child would have 400 ms left to exit.
  auto deadline = now + state.settings.exit_settle;
  std::optional<int> code;
  // With a cause the child is ended right away, by passing a deadline of now; the wait for
  // standard error comes afterwards. Without one the child gets its time to exit, and its code is
  // reported.
  if (cause) (void)release_own_child(state, instance, now);
  // Its last words on standard error belong in the exit message.
  stderr_done.wait_until(deadline);
  if (!cause) code = release_own_child(state, instance, deadline);
  std::string exit_text = cause  ? std::string(*cause)
                          : code ? fmt::format("Codex app-server остановлен (код выхода {})", *code)
                                 : std::string("Codex app-server остановлен");
  std::string message = codex_error_with_stderr_tail(state, exit_text);
  codex_bridge_log("process exited: " + message);
  // Waiting calls are failed and records dropped before the page hears of the exit, so a page
  // reacting to the event finds no leftovers of this instance.
  fail_own_replies(state, instance, message);
  drop_instance(state.pending_questions, instance);
  drop_instance(state.pending_approvals, instance);
  forget_threads(state, instance);
  shell.emit("codex-event",
             Json{{"method", "process/exited"}, {"params", {{"message", message}, {"code", code ? Json(*code) : Json(nullptr)}}}});
}

// Runs `body` on a thread kept for joining; `done` is set when it ends.
Status keep_thread(CodexState& state, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), done] {
      // An exception that left the thread function would end the whole program, so standard
      // exceptions are logged here. `done` is set after them too, which lets join_readers collect
      // the thread.
      try {
        body();
      } catch (const std::exception& e) {
        log_error("codex reader ended by an error: {}", e.what());
      }
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("Codex app-server: поток чтения не запущен: {}", e.what()));
  }
  auto lock = state.readers.lock();
  if (lock.poisoned()) {
    // The thread is already running, so it is let go and success is returned. An error would make
    // start_readers close a descriptor that the thread still uses.
    thread.detach();
    return {};
  }
  lock->push_back(ReaderThread{std::move(thread), std::move(done)});
  return {};
}

}  // namespace

// Uses the JSON text, which keeps the number 7 and the string "7" apart: the second keeps its
// quotes.
std::string codex_request_key(const Json& id) { return dump_json(id); }

bool codex_is_question_request(std::string_view method, const Json& params) {
  if (method == "tool/requestUserInput" || method == "item/tool/requestUserInput") return true;
  if (method != "item/tool/call") return false;
  // A general tool call counts as a question only for this exact tool name, and only when
  // "namespace" is absent or null.
  const Json tool = member_or_null(params, "tool");
  if (!tool.is_string() || tool.get<std::string>() != "velquin_question") return false;
  return member_or_null(params, "namespace").is_null();
}

// Answers with the id exactly as received, so the app-server can match the refusal to its request.
// The outcome of the write is ignored.
void codex_reject_server_request(CodexState& state, std::uint64_t instance, const Json& id, std::string_view method) {
  Json refusal{{"jsonrpc", "2.0"},
               {"id", id},
               {"error", {{"code", -32000}, {"message", fmt::format("auto-denied: no approval UI ({})", method)}}}};
  (void)codex_write_line_to(state, instance, refusal);
}

// Sorts a message by which members it has: an id without a method is a reply, both together are a
// request, and a method alone is a notification. Empty lines, invalid JSON, values that are not
// objects and messages with neither member are dropped silently. A method that is not a string
// counts as absent.
void codex_handle_line(platform::Shell& shell, CodexState& state, std::uint64_t instance, std::string_view raw) {
  std::string line = clean_line(raw);
  if (line.empty()) return;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& message = *parsed;
  bool has_id = message.contains("id");
  auto m = message.find("method");
  std::optional<std::string> method;
  if (m != message.end() && m->is_string()) method = m->get<std::string>();
  if (!has_id && !method) return;
  if (!method) return deliver_reply(state, instance, message);
  if (has_id) return serve_request(shell, state, instance, message, *method);
  // Held requests that these messages close are dropped before the event is sent on.
  if (*method == "turn/completed" || *method == "serverRequest/resolved")
    drop_closed(state, instance, member_or_null(message, "params"), *method == "serverRequest/resolved");
  emit_codex_event(shell, state, message);
}

EventAudience codex_event_audience(CodexState& state, const Json& message) {
  const Json* thread = named_thread(message);
  if (!thread) return {};
  // The main window's page is the whole application: it hears what no other window started.
  EventAudience main{EventAudience::Kind::One, "main"};
  auto lock = state.threads.lock();
  if (lock.poisoned()) return main;
  auto it = lock->find(thread->get_ref<const std::string&>());
  if (it == lock->end()) return main;
  // A closed window's threads are still known, so their events are dropped instead of falling to
  // the main window.
  if (!it->second.window_open) return {EventAudience::Kind::Nobody, {}};
  return {EventAudience::Kind::One, it->second.window};
}

// Marks the records and keeps them. Erasing them would make codex_event_audience treat the threads
// as unknown and send their events to the main window.
void codex_window_closed(CodexState& state, std::string_view label) {
  auto lock = state.threads.lock();
  if (lock.poisoned()) return;
  for (auto& [id, record] : *lock)
    if (record.window == label) record.window_open = false;
}

// Runs until the pipe ends or a line passes the limit, then closes the descriptor, which belongs
// to this loop, and cleans up. Lines are handled one after another, so messages take effect in the
// order they were written.
void codex_app_server_reader_loop(platform::Shell& shell, CodexState& state, int stdout_fd, std::uint64_t instance,
                                  std::shared_future<void> stderr_done) {
  bool overlong = false;
  {
    LineReader lines(stdout_fd, kMaxAppServerLine);
    while (auto line = lines.next()) codex_handle_line(shell, state, instance, *line);
    overlong = lines.overlong();
  }
  ::close(stdout_fd);
  // A line that never ends would be held in memory for ever: the app-server is ended instead.
  end_of_stream(shell, state, instance, stderr_done, overlong ? std::optional(kOverlongOutput) : std::nullopt);
}

namespace detail {

void stderr_reader(CodexState& state, int stderr_fd, std::uint64_t instance) {
  LineReader lines(stderr_fd, kMaxAppServerLine);
  for (;;) {
    auto raw = lines.next();
    // Diagnostics only: an overlong line is passed over, not kept.
    if (!raw && lines.overlong() && lines.skip_line()) continue;
    if (!raw) break;
    std::string line = clean_line(*raw);
    if (line.empty()) continue;
    codex_bridge_log("stderr: " + line);
    // A stopped app-server's last lines are not the tail of the one started after it.
    if (state.instances.load() != instance) continue;
    auto lock = state.stderr_tail.lock();
    if (lock.poisoned()) continue;
    // The oldest line goes first, so the tail never grows past its limit.
    if (lock->size() >= kStderrTailLines) lock->pop_front();
    lock->push_back(std::move(line));
  }
  ::close(stderr_fd);
}

// `shell` and `state` are captured by reference and must outlive the threads. Each started thread
// closes its own descriptor; this function closes one only when its thread could not be started.
Status start_readers(platform::Shell& shell, CodexState& state, const platform::ChildProcess& child,
                     std::uint64_t instance) {
  // Collects readers that have already finished, so ended threads do not pile up over restarts.
  join_readers(state, false);
  auto stderr_end = std::make_shared<std::promise<void>>();
  std::shared_future<void> stderr_done = stderr_end->get_future().share();
  int err_fd = child.stderr_fd, out_fd = child.stdout_fd;
  if (err_fd < 0) {
    // The promise is also fulfilled when there is no standard error or its reader cannot start;
    // otherwise end_of_stream would wait out the whole settle time for nothing. Only a missing
    // standard output reader makes the start fail.
    stderr_end->set_value();
  } else if (auto started = keep_thread(state, [&state, err_fd, instance, stderr_end] {
               stderr_reader(state, err_fd, instance);
               stderr_end->set_value();
             });
             !started) {
    ::close(err_fd);
    stderr_end->set_value();
  }
  auto started = keep_thread(state, [&shell, &state, out_fd, instance, stderr_done] {
    codex_app_server_reader_loop(shell, state, out_fd, instance, stderr_done);
  });
  if (!started) ::close(out_fd);
  return started;
}

// With `all` false it takes only readers that have set `done`, so the join is short. With `all`
// true it waits for readers still at work, and must not be called from one of them, since a thread
// cannot join itself.
void join_readers(CodexState& state, bool all) {
  std::vector<ReaderThread> finished;
  {
    auto lock = state.readers.lock();
    if (lock.poisoned()) return;
    for (auto it = lock->begin(); it != lock->end();) {
      if (!all && !it->done->load()) {
        ++it;
        continue;
      }
      // Moved out first so that the joins happen without the lock, which keep_thread needs for
      // adding a reader.
      finished.push_back(std::move(*it));
      it = lock->erase(it);
    }
  }
  for (auto& r : finished)
    if (r.thread.joinable()) r.thread.join();
}

}  // namespace detail

}  // namespace velquin::codex
