/*
 * Receives the kernel's native requests, runs them on worker lanes and sends back one reply frame
 * for each. KernelNativeTransport queues a request on the model lane or the work lane; there serve
 * calls handle, which picks the stream or tool code, and turns the outcome into a frame. Errors
 * are cut down to short codes on the way out. Queued work holds the service by shared pointer and
 * is counted, so the transport's destructor can close everything and then wait for the count to
 * reach zero. The stream table and the set of cancelled ids are shared by the requests of both the
 * open and the cancel path.
 */
#include <algorithm>
#include <cctype>

#include "agent_background/service.h"

namespace velquin::agent_background {

namespace {

bool is_code_text(std::string_view text) {
  if (text.size() > kMaxNativeCode) return false;
  // Taking each byte as unsigned char keeps isalnum defined for bytes above 127, which a plain
  // char may hold as negative numbers.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The requests of a model stream, which wait on their provider, not on a tool.
bool is_model_request(const Json& request) {
  const Json* m = member(request, "method");
  if (!m || !m->is_string()) return false;
  const std::string& name = m->get_ref<const std::string&>();
  return name == "ModelOpen" || name == "ModelRead" || name == "ModelCancel";
}

HttpClientOptions inference_client_options(const NativeSettings& s) {
  HttpClientOptions o;
  o.connect_timeout = s.connect_timeout;
  // The stream's own deadlines (head, each piece) are kept by the stream, not by the client.
  o.timeout = std::chrono::hours(24);
  return o;
}

}  // namespace

// The code doubles as the message, so it survives where only the message is passed on:
// native_reply_code falls back to it.
Error native_error(std::string_view code) { return Error(std::string(code), std::string(code)); }

// A missing field, a value that is not text, an empty text and an object that is no object all
// give the same native_invalid_request.
Result<std::string> required_text_arg(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return fail(native_error("native_invalid_request"));
  return v->get<std::string>();
}

// Tells whether a failure code means that nothing was done; the answer goes into the reply frame.
// native_executor_failed is not listed, since an exception may come after part of the work.
bool native_no_effect(std::string_view code) {
  static constexpr std::string_view kNoEffect[] = {
      "job_limit",           "job_port_busy",          "job_disk_space",          "job_history_limit",
      "job_run_cancelled",   "job_invalid_request",    "job_invalid_address",     "job_sandbox_unavailable",
      "native_tool_unavailable", "native_tool_not_started", "not_built"};
  if (code.starts_with("job_permission")) return true;
  return std::find(std::begin(kNoEffect), std::end(kNoEffect), code) != std::end(kNoEffect);
}

// Lets through only text shaped like a code: native_busy stays as it is, while a message with
// spaces or a path becomes native_executor_error, so free text does not reach the kernel.
std::string native_reply_code(const Error& error) {
  const std::string& c = error.code.empty() ? error.message : error.code;
  return is_code_text(c) ? c : "native_executor_error";
}

std::string native_reply_frame(const Json& native_id, const Result<Json>& outcome) {
  if (outcome) return agent_kernel::encode_native_reply(native_id, outcome, false);
  std::string code = native_reply_code(outcome.error());
  return agent_kernel::encode_native_reply(native_id, fail(Error(code, code)), native_no_effect(code));
}

// The client options read the member env, because e has already been moved from; env must
// therefore stay declared before http and the lanes. With max_streams 4 the model lane gets 12,
// enough for one open, one read and one cancel per stream, and waiting reads do not take room from
// tools.
NativeRequestService::NativeRequestService(NativeEnvironment e, NativeJobs j)
    : env(std::move(e)), jobs(std::move(j)), http(inference_client_options(env.settings), env.settings.extra_root_pem),
      model_lane(std::make_shared<WorkerLane>(3 * env.settings.max_streams)),
      work_lane(std::make_shared<WorkerLane>(env.settings.workers)) {}

void NativeRequestService::task_started() {
  std::lock_guard lk(tasks_mu);
  ++tasks;
}

void NativeRequestService::task_ended() {
  std::lock_guard lk(tasks_mu);
  --tasks;
  tasks_cv.notify_all();
}

// Gives false when tasks still run at the end of the wait; it does not stop them.
bool NativeRequestService::wait_for_tasks(std::chrono::milliseconds wait) {
  std::unique_lock lk(tasks_mu);
  return tasks_cv.wait_for(lk, wait, [&] { return tasks == 0; });
}

Result<Json> NativeRequestService::handle(const Json& request) {
  const Json* m = member(request, "method");
  if (!m || !m->is_string()) return fail(native_error("native_tool_unavailable"));
  const std::string& method = m->get_ref<const std::string&>();
  const Json* p = member(request, "payload");
  const Json payload = p ? *p : Json();
  // The stream methods stand outside the try below; what they throw is caught in serve.
  if (method == "ModelOpen") return open_inference_stream(payload);
  if (method == "ModelRead") return read_inference_stream(payload);
  if (method == "ModelCancel") return cancel_inference_stream(payload);
  static constexpr std::string_view kBlocking[] = {"Tool",       "Jobs",          "JobStart",         "JobStatus",
                                                   "JobCancel",  "CancelJob",     "JobOutput",        "CancelRunJobs",
                                                   "IncreaseJobQuota", "ProjectRead", "ResearchCheckUrl"};
  // Unknown methods are turned away before any work, with a code that native_no_effect lists.
  if (std::find(std::begin(kBlocking), std::end(kBlocking), method) == std::end(kBlocking))
    return fail(native_error("native_tool_unavailable"));
  // Each request already runs on a thread of its own, which is the blocking work's thread.
  try {
    return handle_native_tool_request(method, payload, env, jobs);
  } catch (...) {
    return fail(native_error("native_executor_failed"));
  }
}

void NativeRequestService::serve(const Json& request, const agent_kernel::FrameSender& writer) {
  Json native_id = request.contains("nativeId") ? request["nativeId"] : Json();
  // Set beforehand, so a handler that throws still leaves an outcome to send and the kernel is not
  // left waiting for a reply.
  Result<Json> outcome = fail(native_error("native_executor_failed"));
  try {
    outcome = handle(request);
  } catch (...) {
  }
  // A writer that has ended drops the reply: nobody is left to read it.
  (void)writer.send(native_reply_frame(native_id, outcome));
}

void NativeRequestService::cancel_native_stream(const std::string& id) {
  {
    auto set = cancelled_ids.lock();
    // At the limit the id is not remembered, but a stream already in the table is still cancelled
    // below.
    if (set->size() < env.settings.max_cancelled_ids) set->insert(id);
  }
  std::shared_ptr<InferenceStream> stream;
  {
    auto table = streams.lock();
    auto it = table->find(id);
    if (it != table->end()) {
      // The entry is moved out under the lock and cancelled after it is released, so the table is
      // not held while the stream's own lock is taken.
      stream = std::move(it->second);
      table->erase(it);
    }
  }
  if (stream) stream->cancel();
}

void NativeRequestService::close() {
  // Set before the table is listed, so an open that is not in the list yet sees the flag when it
  // checks under the table lock.
  closed = true;
  std::vector<std::string> ids;
  {
    auto table = streams.lock();
    // The ids are copied first because cancel_native_stream locks the table itself and erases from
    // it.
    for (const auto& [id, _] : *table) ids.push_back(id);
  }
  for (const auto& id : ids) cancel_native_stream(id);
  // May be called more than once, since the transport's close can run again from its destructor.
  if (jobs.shutdown) jobs.shutdown();
}

KernelNativeTransport::KernelNativeTransport(std::shared_ptr<NativeRequestService> service)
    : service_(std::move(service)) {}

KernelNativeTransport::~KernelNativeTransport() {
  // Closing first wakes the requests that wait on a stream, so the drain below does not have to
  // sit out their timeouts. When drain_wait runs out there is only a warning, and the tasks go on.
  close();
  // The tasks keep the service alive; what they borrowed from the application must outlive them.
  if (!service_->wait_for_tasks(service_->env.settings.drain_wait))
    log_warn("native requests still running after the kernel connection closed");
}

void KernelNativeTransport::serve_native_request(const Json& request, const agent_kernel::FrameSender& writer) {
  auto service = service_;
  // Counted before it is queued; otherwise a fast task could end before it was counted, or a drain
  // could see zero with work on its way.
  service->task_started();
  auto& lane = is_model_request(request) ? service->model_lane : service->work_lane;
  // The request and the writer are captured by value, since the task may run after this call has
  // returned.
  bool queued = lane->run([service, request, writer] {
    service->serve(request, writer);
    service->task_ended();
  });
  if (!queued) {
    // The lane did not take the task, so its own task_ended will never run; the count is undone
    // and the reply sent here.
    service->task_ended();
    Json id = request.contains("nativeId") ? request["nativeId"] : Json();
    (void)writer.send(native_reply_frame(id, fail(native_error("native_executor_failed"))));
  }
}

std::size_t KernelNativeTransport::waiting_requests() const {
  return service_->model_lane->waiting() + service_->work_lane->waiting();
}

void KernelNativeTransport::close() {
  // Both the reader (output ended) and the kernel's stop close; the second does the same steps.
  service_->close();
}

// Runs in the caller's thread, without a lane or the task count, and hands back the outcome with
// its full error.
Result<Json> KernelNativeTransport::handle_native_request(const Json& request) { return service_->handle(request); }

std::size_t KernelNativeTransport::live_streams() const {
  auto table = service_->streams.lock();
  return table->size();
}

Result<std::shared_ptr<KernelNativeTransport>> start_kernel_native_transport(const NativeEnvironment& env,
                                                                             const fs::path& private_dir) {
  NativeJobs jobs;
  // Without open_jobs the callbacks stay empty and job methods answer not_built. A failure to open
  // the jobs is returned as it is, and no service is made.
  if (env.open_jobs) jobs = VQ_TRY(env.open_jobs(private_dir));
  std::shared_ptr<NativeRequestService> service;
  try {
    service = std::make_shared<NativeRequestService>(env, std::move(jobs));
  } catch (...) {
    return fail(native_error("native_transport_unavailable"));
  }
  return std::make_shared<KernelNativeTransport>(std::move(service));
}

agent_kernel::NativeTransportFactory native_transport_factory(NativeEnvironment env) {
  // The closure keeps its own copy of env, and each call opens jobs and a service of its own.
  return [env = std::move(env)](const fs::path& private_dir) -> Result<std::shared_ptr<agent_kernel::NativeTransport>> {
    auto transport = VQ_TRY(start_kernel_native_transport(env, private_dir));
    return std::shared_ptr<agent_kernel::NativeTransport>(std::move(transport));
  };
}

}  // namespace velquin::agent_background
