/*
 * Runs the kernel's requests that are not model streams: background jobs, project reads, address
 * checks and tool calls. handle_native_tool_request picks the handler by method name; job methods
 * go to the callbacks in NativeJobs, and a method it does not name goes to route_native_tool_call.
 * A folder named for a job start or a project read is first matched against what the run was
 * given, through env.run_folders, and the folder that comes back is the one used.
 */
#include "agent_background/service.h"
#include "workbench/workbench.h"

namespace velquin::agent_background {

namespace {

// Negative numbers, fractions and texts count as absent, not as errors: 5 gives 5, while -1 and
// "5" both give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Another module's failure reaches the kernel as a message, whatever code it carries for its own
// callers: only the job store's and this service's codes are the kernel's to see.
template <class T>
Result<T> as_message(Result<T> r) {
  if (r) return r;
  // Without a code, the reply is built from the message, and a message with spaces ends as
  // native_executor_error.
  return fail(Error(r.error().message));
}

using JobOp = std::function<Result<Json>(const Json&)>;

Result<Json> run_job(const JobOp& op, std::string_view method, const Json& payload) {
  // A job callback may be empty. The code not_built is among those native_no_effect lists, so the
  // reply is marked as having changed nothing.
  if (!op) return fail(Error("not_built", not_built_text(method)));
  return op(payload);
}

Result<Json> run_job_of_run(const JobOp& op, std::string_view method, const Json& payload) {
  VQ_TRY(required_text_arg(payload, "runId"));
  return run_job(op, method, payload);
}

// A job runs in its run's own project, whatever folder the kernel names.
Result<Json> start_job_in_project(const NativeEnvironment& env, const NativeJobs& jobs, const Json& payload) {
  if (!jobs.start) return run_job(jobs.start, "JobStart", payload);
  auto root = payload.is_object() ? payload.find("root") : payload.end();
  // With no root to replace, the payload goes on unchanged and the callback decides. The
  // comparison with end also covers a payload that is not an object.
  if (root == payload.end() || !root->is_string()) return run_job(jobs.start, "JobStart", payload);
  auto run = required_text_arg(payload, "runId");
  auto project = run ? env.run_folders->project_root(*run, root->get_ref<const std::string&>()) : fail("no run");
  // A missing runId and a folder that is not the run's project get the same refusal.
  if (!project) return fail(Error("job_invalid_request", "job_invalid_request"));
  Json held = payload;
  // The copy carries the resolved path held for the run in place of the kernel's spelling; the
  // other fields stay as sent.
  held["root"] = project->string();
  return jobs.start(held);
}

}  // namespace

Result<Json> handle_native_tool_request(const std::string& method, const Json& payload, const NativeEnvironment& env,
                                       const NativeJobs& jobs) {
  if (method == "Jobs") return run_job_of_run(jobs.list, method, payload);
  if (method == "JobStart") return start_job_in_project(env, jobs, payload);
  if (method == "JobStatus") return run_job(jobs.status, method, payload);
  if (method == "JobCancel" || method == "CancelJob") return run_job(jobs.cancel, method, payload);
  if (method == "JobOutput") return run_job(jobs.output, method, payload);
  if (method == "CancelRunJobs") return run_job_of_run(jobs.cancel_run, method, payload);
  if (method == "IncreaseJobQuota") return run_job_of_run(jobs.increase_quota, method, payload);
  if (method == "ProjectRead") {
    auto run = VQ_TRY(required_text_arg(payload, "runId"));
    auto root = VQ_TRY(required_text_arg(payload, "root"));
    auto path = VQ_TRY(required_text_arg(payload, "path"));
    // The path takes part in choosing the folder: the same folder may be readable for one attached
    // name and refused for another.
    fs::path folder = VQ_TRY(as_message(env.run_folders->readable_root(run, root, path)));
    // The whole file's bytes, for the kernel's document reads; confined like every project read.
    if (auto it = payload.find("bytes"); it != payload.end() && it->is_boolean() && it->get<bool>())
      return as_message(workbench::workbench_read_bytes(folder.string(), path));
    return as_message(workbench::workbench_read_file(folder.string(), path, non_negative_integer(payload, "start_line"),
                                                     non_negative_integer(payload, "line_count")));
  }
  if (method == "ResearchCheckUrl") {
    auto url = VQ_TRY(required_text_arg(payload, "url"));
    auto checked = agent_tools::parse_fetch_url(url);
    if (!checked) return fail(Error(checked.error().message));
    return Json{{"url", *checked}};
  }
  // Of the methods that NativeRequestService::handle lets through, only Tool gets this far. The
  // call is described by the payload alone; the method name is not passed on.
  return route_native_tool_call(env, jobs, payload);
}

}  // namespace velquin::agent_background
