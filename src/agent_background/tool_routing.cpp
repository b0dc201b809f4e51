/*
 * Answers one native tool call. The call's route names a server and a tool; two server names are
 * handled right here by run_own_tool, and any other name goes to an MCP server if the route
 * carries a connection binding. An empty optional from run_own_tool means "not one of ours", which
 * is a different thing from a failed Result. Failures leave in two forms: as errors for the
 * caller, or as an ordinary result marked isError whose text tells why the tool refused.
 */
#include "agent_background/service.h"
#include "project_text/project_text.h"
#include "workbench/workbench.h"

namespace velquin::agent_background {

namespace {

constexpr std::string_view kRefusedPrefix = "Инструмент отказал в выполнении: ";
constexpr std::string_view kRefusedEmpty = "Инструмент отказал в выполнении; проверьте путь и параметры.";
constexpr std::size_t kRefusedChars = 600;

// The pointer leads into the given object, so it is good only while that object lives unchanged. A
// key that holds JSON null still gives a pointer; callers who treat null as absent must test for
// it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent and raises no error.
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Takes whole numbers from zero up, whether stored signed or unsigned. -1, 2.5 and "10" all count
// as absent.
std::optional<std::uint64_t> optional_count(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json text_result(const Json& v) { return Json{{"content", Json::array({{{"type", "text"}, {"text", dump_json(v)}}})}}; }

Json structured_result(const Json& v) {
  Json r = text_result(v);
  r["structuredContent"] = v;
  return r;
}

// The structured part is nested under "job", while the text part stays the bare value:
// {"state":"done"} gives {"job":{"state":"done"}}.
Json job_result(const Json& v) {
  Json r = text_result(v);
  r["structuredContent"] = Json{{"job", v}};
  return r;
}

// An error without a message passes on its code instead, so there is still some text to show.
Error message_of(const Error& e) { return Error(e.message.empty() ? e.code : e.message); }

// An own tool's outcome: a failure message that the final step turns into a refused result.
Result<Json> shaped(Result<Json> r, Json (*shape)(const Json&)) {
  if (!r) return fail(message_of(r.error()));
  return shape(*r);
}

// None when the name is not one of the server's own tools.
std::optional<Result<Json>> run_own_tool(const NativeEnvironment& env, const NativeJobs& jobs, std::string_view server,
                                         std::string_view name, const Json& args, const Json& payload) {
  const auto& app = env.app;
  if (server == "velquin-web") {
    if (name == "web_fetch") {
      auto url = required_text_arg(args, "url");
      if (!url) return fail(url.error());
      agent_tools::ReadRequest request{*url, optional_count(args, "max_chars"), optional_count(args, "offset"),
                                       optional_text(args, "fingerprint"), optional_text(args, "browser")};
      // Stands in when the application has no page cache. It is declared out here so that it lives
      // through the read, and it ends with this call, so nothing carries over to the next one.
      agent_tools::PageCache own_cache;
      agent_tools::PageReader reader{app && app->page_cache ? *app->page_cache : own_cache};
      return shaped(agent_tools::read_web_page(reader, request), structured_result);
    }
    if (name == "web_search") {
      auto query = required_text_arg(args, "query");
      if (!query) return fail(query.error());
      if (!app || !app->web_search) return fail(Error(not_built_text("web_search")));
      return shaped(app->web_search(args), structured_result);
    }
    if (name == "web_browsers") {
      // Without the application there is no browser worker at all: a request failure.
      if (!app) return fail(Error("browser runtime unavailable"));
      if (!app->worker_browsers) return fail(Error(not_built_text("web_browsers")));
      return shaped(app->worker_browsers(), structured_result);
    }
    return std::nullopt;
  }
  if (server != "velquin-project") return std::nullopt;
  if (name == "project_list_files" || name == "project_make_dir" || name == "project_search") {
    // The root is taken from the payload, beside the run's id, and not from the tool's own
    // arguments, which supply only the path inside it.
    auto root = required_text_arg(payload, "root");
    if (!root) return fail(root.error());
    // The run's own folders only: the kernel's root is checked against what the front end started.
    std::string run = optional_text(payload, "runId").value_or("");
    if (name == "project_make_dir") {
      auto path = required_text_arg(args, "path");
      if (!path) return fail(path.error());
      auto folder = env.run_folders->project_root(run, *root);
      if (!folder) return fail(folder.error());
      return shaped(workbench::workbench_make_dir(folder->string(), *path), text_result);
    }
    // Without a path the listing and the search work from the root itself, written as an empty
    // inner path.
    std::string inner = optional_text(args, "path").value_or("");
    auto folder = env.run_folders->readable_root(run, *root, inner);
    if (!folder) return fail(folder.error());
    if (name == "project_list_files") return shaped(workbench::workbench_list_dir(folder->string(), inner), text_result);
    auto query = required_text_arg(args, "query");
    if (!query) return fail(query.error());
    return shaped(project_text::search_project_files(folder->string(), *query, optional_text(args, "path")),
                  text_result);
  }
  // Job operations get the whole payload rather than just args. An operation that was not supplied
  // becomes an error here, since calling an empty std::function would throw.
  auto job = [&](const std::function<Result<Json>(const Json&)>& op, Json (*shape)(const Json&)) -> Result<Json> {
    if (!op) return fail(Error(not_built_text(name)));
    return shaped(op(payload), shape);
  };
  if (name == "project_job_status") return job(jobs.status, job_result);
  if (name == "project_job_output") return job(jobs.output, text_result);
  if (name == "project_job_cancel") return job(jobs.cancel, job_result);
  return std::nullopt;
}

bool is_argument_error(const Result<Json>& r) { return !r && r.error().code == "native_invalid_request"; }

// Each step before the call fails with a code saying that nothing was started; only a failure of
// the call itself can leave the effect open.
Result<Json> call_mcp_tool(const NativeEnvironment& env, const std::string& server, const std::string& name,
                           const Json& args, const Json& binding, const Json& payload) {
  if (!env.app || !env.app->mcp) return fail(native_error("native_tool_unavailable"));
  auto given = mcp::read_mcp_binding(binding);
  if (!given) return fail(native_error("native_invalid_request"));
  auto live = mcp::mcp_server_binding_checked(*env.app->mcp, server, *given);
  if (!live) return fail(native_error("native_tool_not_started"));
  Json context = Json::object();
  // Only these four keys pass into the request context, and those missing from the payload stay
  // missing.
  for (auto key : {"scope", "chatId", "runId", "operationId"})
    if (const Json* v = member(payload, key)) context[key] = *v;
  // The context carries the binding that the check returned, not the one the route brought.
  context["connectionBinding"] = mcp::serialize_mcp_binding(*live);
  auto read = mcp::read_mcp_request_context(context);
  if (!read) return fail(native_error("native_invalid_request"));
  auto called = mcp::mcp_call_tool_checked(*env.app->mcp, server, name, args, *read);
  // "Not started" is claimed only if the error itself says there was no effect; otherwise the tool
  // may have done its work.
  if (!called) return fail(native_error(called.error().noEffect ? "native_tool_not_started" : "native_tool_effect_unknown"));
  return *called;
}

}  // namespace

Json refused_tool_result(std::string_view message) {
  // Trimming comes before cutting, so leading blanks don't use up the limit. A message of blanks
  // alone ends up empty and gets the general text without the prefix.
  std::string text = utf8_prefix(trim_unicode(message), kRefusedChars);
  text = text.empty() ? std::string(kRefusedEmpty) : std::string(kRefusedPrefix) + text;
  return Json{{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

Result<Json> route_native_tool_call(const NativeEnvironment& env, const NativeJobs& jobs, const Json& payload) {
  const Json* route = member(payload, "route");
  if (!route || !route->is_object()) return fail(native_error("native_invalid_request"));
  auto name = VQ_TRY(required_text_arg(*route, "name"));
  auto server = VQ_TRY(required_text_arg(*route, "serverId"));
  const Json* a = member(payload, "args");
  // Missing args become JSON null, in which member finds nothing, so every optional argument then
  // reads as absent.
  const Json args = a ? *a : Json();
  const Json* b = member(*route, "connectionBinding");
  bool has_binding = b && !b->is_null();

  std::optional<Result<Json>> outcome = run_own_tool(env, jobs, server, name, args, payload);
  // Bad arguments go back as an error before the steps below can turn them into a refusal or an
  // unknown effect.
  if (outcome && is_argument_error(*outcome)) return std::move(*outcome);
  if (outcome && server == "velquin-web" && name == "web_browsers" && !env.app) return std::move(*outcome);
  if (!outcome) {
    // An unknown tool without a binding is not an error to the caller: it falls through to the
    // last line and comes back as a refused result.
    if (!has_binding) outcome = fail(Error("native_tool_unavailable"));
    else return call_mcp_tool(env, server, name, args, *b, payload);
  }
  // Making a folder changes the disk, so a failure that got past the argument check is reported as
  // an unknown effect, with or without a binding.
  if (!*outcome && server == "velquin-project" && name == "project_make_dir")
    return fail(native_error("native_tool_effect_unknown"));
  // With a binding a failed own tool stays an error; without one its message becomes the refused
  // result.
  if (has_binding || *outcome) return std::move(*outcome);
  return refused_tool_result(outcome->error().message);
}

}  // namespace velquin::agent_background
