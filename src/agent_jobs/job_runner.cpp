/*
 * Runs one job's process from spawn to final record. run_started_job opens a watcher thread and
 * blocks until begin_watch has recorded the job as running or given up. run_watch then drives
 * watch_process until one Ending is chosen, tears the process down and records the final state.
 * Request threads see progress through the entry's locked record, and ask for a stop through
 * cancel_requested.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "agent_jobs/job_running.h"
#include "lib/shell/env/env.h"

namespace velquin::agent_jobs {

namespace {

using Clock = std::chrono::steady_clock;

// Everything one watcher owns: the process, its output file and where it stands.
struct Watch {
  std::shared_ptr<JobEntry> entry;
  agent_command_sandbox::IsolatedCommand isolated;
  platform::ChildProcess child;
  int output_fd = -1;
  // Bytes written so far, which is also the file offset of the next write.
  std::uint64_t stored = 0;
  std::uint64_t limit = kJobOutputLimit;
  Clock::time_point started;
  Clock::time_point deadline;
  Clock::time_point last_flush;
  Clock::time_point next_probe;
  std::optional<std::uint16_t> ready_port;
  std::string ready_target = "/";
  bool ready = false;
  // Set while the in-memory record holds changes that the record file has not been given yet.
  bool dirty = false;
  std::chrono::milliseconds flush_interval{250};
  std::optional<agent_command_sandbox::TreeMemoryWatch> memory;
};

// A write failure is kept in the in-memory record, which stays the truth for status requests.
void write_record(Watch& w, Json& record) {
  if (!write_job_record(w.entry->record_path, record))
    log_warn("job {}: its record could not be written", record.value("jobId", std::string()));
  // Cleared after a failed write too, so the file is tried again with the next change and not on
  // each turn of the watch loop.
  w.dirty = false;
  w.last_flush = Clock::now();
}

// The change is visible to status requests at once, but reaches the file only when flush is set or
// flush_interval has passed. At 250 ms, chunks arriving 100, 200 and 300 ms after the last write
// cause one file write, at 300.
void update_record(Watch& w, const std::function<void(Json&)>& change, bool flush) {
  auto record = w.entry->record.lock();
  change(*record);
  w.dirty = true;
  if (flush || Clock::now() - w.last_flush >= w.flush_interval) write_record(w, *record);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Stores what fits below the limit; false once more arrived than the limit holds.
bool store_output(Watch& w, const char* data, std::size_t n) {
  // The comparison keeps the unsigned subtraction from wrapping. With 100 bytes of room and 300
  // arriving, 100 are stored and the result is false.
  std::size_t room = w.limit > w.stored ? static_cast<std::size_t>(w.limit - w.stored) : 0;
  std::size_t keep = std::min(room, n);
  std::size_t done = 0;
  while (done < keep) {
    // The explicit offset overwrites the zeros that create_output_file put there, so the file can
    // be longer than the real output; outputBytes tells where that ends.
    ssize_t r = ::pwrite(w.output_fd, data + done, keep - done, static_cast<off_t>(w.stored + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (done > 0) {
    // Counted only after the bytes are in the file, because readers use outputBytes as the bound
    // of what they may read.
    w.stored += done;
    std::uint64_t bytes = w.stored;
    update_record(w, [bytes](Json& r) { r["outputBytes"] = bytes; }, false);
  }
  return n <= room && done == keep;
}

// Why watching stopped. Only exited means the process was seen to end by itself; run_watch kills
// the process tree for the others.
enum class Ending { exited, cancelled, timed_out, output_limit, memory_limit, lost };

struct Outcome {
  Ending ending = Ending::lost;
  std::optional<int> exit_code;
};

void probe_readiness(Watch& w) {
  if (!w.ready_port || w.ready || Clock::now() < w.next_probe) return;
  // Set before the probe, so the 200 ms run from its start; a probe that takes longer is followed
  // by another on the next turn.
  w.next_probe = Clock::now() + std::chrono::milliseconds(200);
  if (!agent_command_sandbox::isolated_server_answers(w.child.pid, *w.ready_port, w.ready_target,
                                                      std::chrono::milliseconds(1000)))
    return;
  w.ready = true;
  update_record(w, [](Json& r) { r["ready"] = true; }, true);
}

// Reads output until the pipes close, then waits for the exit; the limits hold throughout.
Outcome watch_process(Watch& w) {
  char buf[65536];
  while (true) {
    if (w.entry->cancel_requested) return {Ending::cancelled, {}};
    if (Clock::now() >= w.deadline) return {Ending::timed_out, {}};
    if (w.memory && w.memory->exceeded()) return {Ending::memory_limit, {}};
    probe_readiness(w);
    // The exit is looked for only once both pipes are closed, so the output is complete before the
    // final state. A descendant that keeps a pipe open therefore keeps the job running. A process
    // can also close its pipes and live on, hence the 20 ms polling with the limits above still
    // checked.
    if (w.child.stdout_fd < 0 && w.child.stderr_fd < 0) {
      auto ended = platform::try_wait_child(w.child);
      if (!ended) return {Ending::lost, {}};
      if (*ended) return {Ending::exited, **ended};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fds[2];
    int n = 0;
    if (w.child.stdout_fd >= 0) fds[n++] = {w.child.stdout_fd, POLLIN, 0};
    if (w.child.stderr_fd >= 0) fds[n++] = {w.child.stderr_fd, POLLIN, 0};
    // The 50 ms timeout lets a silent process still be cancelled or timed out. After EINTR the
    // loop below finds revents zero and does nothing.
    int ready = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (ready < 0 && errno != EINTR) return {Ending::lost, {}};
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        close_fd(fds[i].fd == w.child.stdout_fd ? w.child.stdout_fd : w.child.stderr_fd);
        continue;
      }
      if (!store_output(w, buf, static_cast<std::size_t>(r))) return {Ending::output_limit, {}};
    }
    // update_record writes only when something changes, so without this the last chunk before a
    // quiet spell would stay out of the record file.
    if (w.dirty && Clock::now() - w.last_flush >= w.flush_interval) {
      auto record = w.entry->record.lock();
      write_record(w, *record);
    }
  }
}

std::string final_state(const Outcome& outcome) {
  switch (outcome.ending) {
    case Ending::exited: return outcome.exit_code == 0 ? "succeeded" : "failed";
    case Ending::cancelled: return "cancelled";
    case Ending::timed_out: return "timed_out";
    case Ending::output_limit: return "output_limit";
    case Ending::memory_limit: return "failed";
    case Ending::lost: break;
  }
  return "outcome_unknown";
}

// Takes over the Watch with its descriptors. The final state is recorded last: cancel_agent_job
// waits for an inactive state, and by then the kill and the end of the isolation have been carried
// out.
void run_watch(Watch w) {
  Outcome outcome = watch_process(w);
  if (outcome.ending != Ending::exited) shell::kill_process_tree(w.child);
  platform::close_child_pipes(w.child);
  close_fd(w.output_fd);
  agent_command_sandbox::end_isolation(w.isolated);
  double seconds = std::chrono::duration<double>(Clock::now() - w.started).count();
  std::string state = final_state(outcome);
  update_record(
      w,
      [&](Json& r) {
        r["state"] = state;
        r["exit_code"] = outcome.exit_code ? Json(*outcome.exit_code) : Json(nullptr);
        r["timed_out"] = outcome.ending == Ending::timed_out;
        r["seconds"] = seconds;
        r["ready"] = false;
        r["outputBytes"] = w.stored;
        if (outcome.ending == Ending::exited && outcome.exit_code != 0) r["error"] = "job_exit_code";
        if (outcome.ending == Ending::memory_limit) {
          r["error"] = "job_memory_limit";
          r["limitReason"] = w.memory->reason();
        }
      },
      true);
}

std::string ready_target(const Json& url) {
  if (!url.is_string()) return "/";
  const std::string& text = url.get_ref<const std::string&>();
  // Keeps the part from the first slash after the authority. With "//" at index 5 the search
  // starts at 7, so the pair itself is not taken for the path.
  auto authority = text.find("//");
  auto slash = authority == std::string::npos ? std::string::npos : text.find('/', authority + 2);
  return slash == std::string::npos ? "/" : text.substr(slash);
}

// Spawns the command and records it running; nothing to watch when it could not be spawned.
Result<std::optional<Watch>> begin_watch(const std::shared_ptr<JobEntry>& entry,
                                         agent_command_sandbox::IsolatedCommand isolated,
                                         std::chrono::milliseconds flush_interval) {
  auto spawned = platform::spawn_process(isolated.spawn);
  if (!spawned) {
    agent_command_sandbox::end_isolation(isolated);
    VQ_TRY_STATUS(mark_job_not_started(*entry));
    return std::optional<Watch>();
  }
  // The process exists from here on, so a failure has to kill its tree, close its pipes and end
  // the isolation before returning.
  auto output = open_job_file(entry->output_path, false);
  if (!output) {
    shell::kill_process_tree(*spawned);
    platform::close_child_pipes(*spawned);
    agent_command_sandbox::end_isolation(isolated);
    VQ_TRY_STATUS(mark_job_outcome_unknown(*entry));
    return fail(output.error());
  }
  Watch w;
  w.entry = entry;
  w.isolated = std::move(isolated);
  w.child = *spawned;
  w.output_fd = *output;
  w.started = w.last_flush = w.next_probe = Clock::now();
  w.flush_interval = flush_interval;
  w.memory.emplace(w.isolated, w.child.pid);
  w.ready_port = w.isolated.loopback_port;
  auto record = entry->record.lock();
  // Taken from the record, not the request, because record_timeout may have shortened it.
  w.deadline = w.started + std::chrono::seconds(record->value("timeoutSeconds", std::uint64_t{120}));
  w.ready_target = ready_target(record->value("url", Json(nullptr)));
  // A pid can be reused after its process ends; the start time beside it tells the two processes
  // apart.
  auto start_time = process_start_time(static_cast<std::uint32_t>(w.child.pid));
  Json identity{{"pid", w.child.pid}, {"startTime", start_time ? Json(*start_time) : Json(nullptr)},
                {"backend", w.isolated.backend}};
  (*record)["identity"] = identity;
  (*record)["children"] = Json::array({identity});
  (*record)["state"] = "running";
  auto written = write_job_record(entry->record_path, *record);
  if (!written) {
    (*record)["state"] = "outcome_unknown";
    shell::kill_process_tree(w.child);
    platform::close_child_pipes(w.child);
    close_fd(w.output_fd);
    agent_command_sandbox::end_isolation(w.isolated);
    (void)write_job_record(entry->record_path, *record);
    return fail(written.error());
  }
  return std::optional<Watch>(std::move(w));
}

}  // namespace

// The sandbox ends when the thread that spawned it ends, not the core, and a request's thread
// may end at once: the watcher thread, which outlives the job's process, spawns it.
Status run_started_job(JobStore& store, const std::shared_ptr<JobEntry>& entry,
                       agent_command_sandbox::IsolatedCommand isolated) {
  // Carries the result of begin_watch back to the caller. start_agent_job holds the table lock
  // during this wait, so begin_watch must not take that lock, or both threads would wait for ever.
  std::promise<Status> begun;
  auto result = begun.get_future();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto flush_interval = store.options.output_flush_interval;
  store.adopt_watcher(std::thread([begun = std::move(begun), entry, isolated = std::move(isolated), flush_interval,
                                   done]() mutable {
                        auto watch = begin_watch(entry, std::move(isolated), flush_interval);
                        bool watching = watch && watch->has_value();
                        // Set before run_watch, so the caller waits for the start and not for the
                        // whole job.
                        begun.set_value(watch ? Status{} : Status{fail(watch.error())});
                        if (watching) run_watch(std::move(**watch));
                        *done = true;
                      }),
                      done);
  return result.get();
}

}  // namespace velquin::agent_jobs
