// The transport's shared state; only this folder sees it.
#pragma once

#include <atomic>
#include <thread>

#include "agent_background/agent_background.h"

namespace velquin::agent_background {

// One open model stream. Its worker thread runs the HTTP exchange and hands body pieces over one
// at a time; requests of the kernel take them.
struct InferenceStream {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Set once the response head is in.
  bool head = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  // The piece waiting for a read (at most one: nothing more is buffered).
  std::optional<std::string> piece;
  bool oversized = false;
  bool ended = false;
  // The exchange's failure: before the head, "provider_unavailable"; after it, "incomplete_stream".
  std::optional<std::string> failure;
  // Reads of one stream run one after the other.
  std::mutex read_mu;

  void cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    cv.notify_all();
  }
};

// A bounded set of threads that runs work in the order it came; work beyond the bound waits for a
// thread to be free. Threads are started as work waits and end after a while without any.
class WorkerLane : public std::enable_shared_from_this<WorkerLane> {
 public:
  explicit WorkerLane(std::size_t workers);
  // False, with the work dropped, only when no thread runs and none could be started.
  bool run(std::function<void()> work);
  // Work queued and not yet taken by a thread.
  std::size_t waiting() const;

 private:
  void work_loop();
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

class NativeRequestService : public std::enable_shared_from_this<NativeRequestService> {
 public:
  NativeRequestService(NativeEnvironment env, NativeJobs jobs);

  NativeEnvironment env;
  NativeJobs jobs;
  HttpClient http;
  std::atomic<bool> closed{false};
  Guarded<std::map<std::string, std::shared_ptr<InferenceStream>>> streams;
  Guarded<std::set<std::string>> cancelled_ids;

  // Model streams' requests apart from the rest, so that slow tool work never holds up a stream.
  std::shared_ptr<WorkerLane> model_lane;
  std::shared_ptr<WorkerLane> work_lane;

  // Requests still running or waiting, so that discarding the transport can wait for them.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::size_t tasks = 0;

  void task_started();
  void task_ended();
  bool wait_for_tasks(std::chrono::milliseconds wait);

  Result<Json> handle(const Json& request);
  void serve(const Json& request, const agent_kernel::FrameSender& writer);
  void cancel_native_stream(const std::string& id);
  void close();

  Result<Json> open_inference_stream(const Json& payload);
  Result<Json> read_inference_stream(const Json& payload);
  Result<Json> cancel_inference_stream(const Json& payload);
};

Result<Json> handle_native_tool_request(const std::string& method, const Json& payload, const NativeEnvironment& env,
                                       const NativeJobs& jobs);

}  // namespace velquin::agent_background
