/*
 * Decides whether a command to start a kernel run is well formed, and reports the first rule it
 * breaks as a fixed error text. The check goes from the command's identities to the request's key
 * set, then its text and lists, sources, tool routes, config and model binding. Later steps index
 * into members that earlier ones have proved, so the order matters. The project folder comes last,
 * since it is resolved on disk. The sets of names and ids already seen live for one call.
 */
#include <set>
#include <unordered_set>

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/json_terms.h"
#include "lib/shell/env/env.h"
#include "url/url.h"

namespace velquin::agent_kernel {

using namespace terms;

namespace {

// An empty array passes but a missing value doesn't, so `messages` and `tools` must be present
// even when there is nothing to put in them.
bool array_of_objects(const Json* v, std::size_t max) {
  if (!v || !v->is_array() || v->size() > max) return false;
  for (const Json& e : *v)
    if (!e.is_object()) return false;
  return true;
}

bool is_object(const Json* v) { return v && v->is_object(); }

bool is_parameter_name(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

enum class Endpoint { Good, Unparsed, Credentials };

Endpoint check_endpoint(const Json& v) {
  if (!v.is_string()) return Endpoint::Unparsed;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > 4096) return Endpoint::Unparsed;
  auto parsed = url::parse(s);
  if (!parsed) return Endpoint::Unparsed;
  if (parsed->scheme != "http" && parsed->scheme != "https") return Endpoint::Credentials;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return Endpoint::Credentials;
  return Endpoint::Good;
}

bool check_request_body(const Json& request) {
  const Json* text = member(request, "text");
  // The cap counts bytes, not characters: text of exactly 524288 passes, and accented letters use
  // it up faster than plain ones.
  if (!text || !text->is_string() || text->get_ref<const std::string&>().size() > 524288 ||
      is_blank(text->get_ref<const std::string&>()))
    return false;
  return array_of_objects(member(request, "messages"), 512) && array_of_objects(member(request, "tools"), 512) &&
         is_kernel_identifier(member(request, "assistantId")) && is_kernel_identifier(member(request, "storageKey"));
}

bool check_sources(const Json& request) {
  const Json* input = member(request, "userInput");
  if (input && !is_bounded_kernel_text(*input, 524288, true)) return false;
  const Json* paths = member(request, "sourcePaths");
  if (paths && !validate_source_paths(*paths)) return false;
  const Json* sources = member(request, "sources");
  if (sources && !validate_attached_sources(*sources)) return false;
  // Either form of source list may be given, or neither, but not both at once, even if each is
  // valid on its own.
  return !(paths && sources);
}

bool check_config(const Json* config) {
  if (!is_object(config)) return false;
  const Json& c = *config;
  if (has_unlisted_key(c, {"modelId", "profile", "allowedTools", "maxSteps", "recoverToolErrors", "recovery",
                           "completion", "task", "executionBudget", "research", "planning", "modelAdjustments",
                           "executor"}))
    return false;
  if (!is_kernel_identifier(member(c, "modelId"))) return false;
  if (const Json* e = member(c, "executor"); e && !is_background_executor(*e)) return false;
  if (!is_object(member(c, "profile"))) return false;
  const Json* allowed = member(c, "allowedTools");
  if (!allowed || !allowed->is_array() || allowed->size() > 512) return false;
  for (const Json& t : *allowed)
    if (!t.is_string()) return false;
  const Json* max_steps = member(c, "maxSteps");
  if (!max_steps) return false;
  // The key must be present, and null is accepted only beside a `task` object. So 1 passes, 0
  // fails, and null without `task` fails.
  bool steps_ok = integer_in(*max_steps, 1, kMaxSafeInteger) || (max_steps->is_null() && is_object(member(c, "task")));
  if (!steps_ok) return false;
  if (const Json* r = member(c, "recoverToolErrors"); r && !r->is_boolean()) return false;
  for (auto key : {"recovery", "completion", "task", "modelAdjustments"})
    if (const Json* o = member(c, key); o && !o->is_object()) return false;
  if (const Json* b = member(c, "executionBudget"); b && !validate_execution_budget(*b)) return false;
  // Planning and research receive the whole config besides their own part, so they come after the
  // checks that settle the basic keys.
  if (const Json* p = member(c, "planning"); p && !validate_planning_settings(c, *p)) return false;
  if (const Json* r = member(c, "research"); r && !validate_research_settings(c, *r)) return false;
  return true;
}

Status check_binding(const Json* binding) {
  if (!is_object(binding)) return fail("Invalid model binding");
  const Json& b = *binding;
  // A new binding field is refused until it is added to this list. A key such as "apiKey" fails
  // simply by being unlisted, and a misspelt key gets the same message.
  if (has_unlisted_key(b, {"model", "provider", "baseUrl", "modelMode", "modelParameters", "modelRevision",
                           "modelSourceUrl", "contextSize", "contextMode", "max_tokens", "temperature", "think",
                           "reasoningEffort", "supportsTools", "supportsVision", "cwd", "accessMode",
                           "exposedToolIds"}))
    return fail("Invalid model binding; credentials are forbidden");
  if (!is_kernel_identifier(member(b, "model")) || !is_kernel_identifier(member(b, "provider")))
    return fail("Invalid model identity");
  if (const Json* m = member(b, "modelMode"); m && !(m->is_string() && m->get_ref<const std::string&>().size() <= 64))
    return fail("Invalid model protocol");
  if (const Json* p = member(b, "modelParameters")) {
    if (!p->is_array() || p->size() > 64) return fail("Invalid model parameters");
    // The name test runs before `insert`, so `get` meets a string. A repeat then fails: ["top_p",
    // "top_p"] is refused although each name is valid.
    std::set<std::string> seen;
    for (const Json& name : *p)
      if (!is_parameter_name(name) || !seen.insert(name.get<std::string>()).second) return fail("Invalid model parameters");
  }
  if (const Json* r = member(b, "modelRevision"); r && !is_model_revision(*r)) return fail("Invalid model revision");
  for (auto key : {"baseUrl", "modelSourceUrl"}) {
    const Json* u = member(b, key);
    if (!u) continue;
    switch (check_endpoint(*u)) {
      case Endpoint::Unparsed: return fail("Invalid provider endpoint");
      case Endpoint::Credentials: return fail("Provider URL credentials are forbidden");
      case Endpoint::Good: break;
    }
  }
  return {};
}

// The run's project is what its native requests may reach: a folder that may be a project (not a
// root, the home folder or a system folder). A run without one has no project; nor has a run whose
// folder is gone, so its tools say the folder is gone, as they would had it gone during the run.
Status check_project_binding(const Json& binding) {
  const Json* cwd = member(binding, "cwd");
  if (!cwd || cwd->is_null()) return {};
  const Status refused = fail("Invalid project folder; choose a folder that is not a disk root, the home folder or a system folder");
  if (!cwd->is_string() || cwd->get_ref<const std::string&>().empty()) return refused;
  fs::path given(cwd->get<std::string>());
  // A relative path would depend on the process's working directory, so it is refused before being
  // resolved.
  if (!given.is_absolute()) return refused;
  std::error_code ec;
  // `canonical` follows symbolic links, so the folder rules below judge the real target: a link to
  // the home folder counts as the home folder. A regular file resolves as well, and is stopped by
  // the directory test.
  fs::path real = fs::canonical(given, ec);
  if (ec) return {};
  if (!fs::is_directory(real, ec) || !shell::check_project_folder(real)) return refused;
  return {};
}

// Accepts a route when its shape holds, its id is new to `seen` and one of `tools` has that id.
// `seen` belongs to the caller and must last for the whole list, or repeats go unnoticed.
bool check_route(const Json& route, const Json& tools, std::unordered_set<std::string>& seen) {
  if (!route.is_object() || route.empty()) return false;
  if (has_unlisted_key(route, {"id", "name", "pinned", "serverId", "permission", "annotations", "connectionBinding"}))
    return false;
  const Json* permission = member(route, "permission");
  if (!is_string_of(permission, "allow") && !is_string_of(permission, "deny") && !is_string_of(permission, "ask"))
    return false;
  if (!is_bool(member(route, "pinned"))) return false;
  const Json* annotations = member(route, "annotations");
  if (!is_object(annotations)) return false;
  if (has_unlisted_key(*annotations, {"readOnlyHint", "openWorldHint", "idempotentHint", "destructiveHint"})) return false;
  // An empty `annotations` object passes, since each hint is optional; the object itself is not.
  for (const auto& [_, hint] : annotations->items())
    if (!hint.is_boolean()) return false;
  if (const Json* cb = member(route, "connectionBinding")) {
    if (!exactly_keys(*cb, {"generation", "configDigest"})) return false;
    if (!is_kernel_identifier(member(*cb, "generation"))) return false;
    const Json& digest = (*cb)["configDigest"];
    if (!digest.is_string() || !lower_hex(digest.get_ref<const std::string&>(), 64)) return false;
  }
  // Has to stay ahead of the `id` lookup below, because it proves that the key exists and holds an
  // identifier.
  for (auto key : {"id", "serverId", "name"})
    if (!is_kernel_identifier(member(route, key))) return false;
  const Json& id = route["id"];
  if (!seen.insert(id.get<std::string>()).second) return false;
  for (const Json& tool : tools)
    if (const Json* tool_id = member(tool, "id"); tool_id && *tool_id == id) return true;
  return false;
}

}  // namespace

// Matches one way only: a route needs a tool, but a tool without a route passes, and so do two
// empty arrays. A caller that wants full cover must compare the sizes as well, as
// `validate_start_command` does.
bool validate_tool_routes(const Json& routes, const Json& tools) {
  if (!routes.is_array() || !tools.is_array()) return false;
  std::unordered_set<std::string> seen;
  for (const Json& route : routes)
    if (!check_route(route, tools, seen)) return false;
  return true;
}

Status validate_start_command(const Json& command) {
  if (!is_kernel_identifier(member(command, "commandId")) || !is_kernel_identifier(member(command, "chatId")))
    return fail("Kernel command and chat identities are required");
  const Json* request = member(command, "request");
  if (!is_object(request)) return fail("Invalid kernel request");
  const Json& r = *request;
  // Proving presence here lets the later `r["tools"]` and `r["binding"]` lookups rely on their
  // keys.
  for (auto key : {"text", "messages", "tools", "binding", "assistantId", "storageKey"})
    if (!has(r, key)) return fail("Invalid kernel request fields; credentials are forbidden");
  if (has_unlisted_key(r, {"text", "messages", "tools", "binding", "assistantId", "storageKey", "toolRoutes",
                           "userInput", "sourcePaths", "sources"}))
    return fail("Invalid kernel request fields; credentials are forbidden");
  // Also proves that `tools` is an array of objects, which the route matching below depends on.
  if (!check_request_body(r)) return fail("Invalid kernel input");
  if (!check_sources(r)) return fail("Invalid source authorization or direct user input");
  if (const Json* routes = member(r, "toolRoutes")) {
    // Equal counts, distinct route ids and a tool for each route together give every tool exactly
    // one route. With tools a and b, routes a and b pass; a alone fails on the count, and a twice
    // fails on the repeat.
    if (!routes->is_array() || routes->size() != r["tools"].size() || !validate_tool_routes(*routes, r["tools"]))
      return fail("Invalid kernel tool routes");
  }
  if (!check_config(member(command, "config"))) return fail("Invalid kernel config");
  // The binding must be proved an object before its `cwd` is looked up.
  VQ_TRY_STATUS(check_binding(member(r, "binding")));
  return check_project_binding(r["binding"]);
}

}  // namespace velquin::agent_kernel
