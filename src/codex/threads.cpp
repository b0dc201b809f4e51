/*
 * Starts Codex threads and lists the models on offer. Both calls first make sure the app-server is
 * running, then send a request through the RPC layer and pick what they need from the reply.
 * Thread options become JSON parameters in a separate step, which refuses a bad question tool or
 * project folder before any thread request goes out.
 */
#include "codex/internal.h"
#include "lib/shell/env/env.h"

namespace velquin::codex {

namespace {

constexpr std::string_view kDeveloperInstructions =
    "You are working inside Velquin Desktop. When the user asks to open or test an application in the built-in "
    "browser, use Velquin's show_page tool with its running local URL, then verify the rendered page with "
    "page_elements or read_shown_page. Headless Playwright tests do not open this visible browser and do not fulfill "
    "that requirement. Keep the local server running for the user to inspect the result. If the required browser tool "
    "is unavailable or rendering fails, report that unfinished step explicitly; do not mark it completed. Report "
    "completed work from actual tool results, not intentions.";
constexpr std::size_t kQuestionToolMaxBytes = 16384;

// An empty string counts as not given, so its key is left out of the parameters.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

bool valid_question_tool(const Json& tool) {
  if (!tool.is_object()) return false;
  const Json* type = json_at(tool, {"type"});
  const Json* name = json_at(tool, {"name"});
  const Json* schema = json_at(tool, {"inputSchema"});
  if (!type || *type != "function" || !name || *name != "velquin_question" || !schema || !schema->is_object())
    return false;
  // The limit applies to the serialised tool, schema included: 16384 bytes pass, 16385 do not.
  return dump_json(tool).size() <= kQuestionToolMaxBytes;
}

}  // namespace

namespace detail {

// A project folder handed to Codex must be an absolute path to a folder that exists and may be a
// project: Codex runs commands there, so never at a disk root, in the home folder or a system folder.
Status check_project_folder(const std::string& cwd) {
  // Tested before canonical, which would resolve a relative path against this process's own
  // working directory and so hide the mistake.
  if (!fs::path(cwd).is_absolute()) return fail("Codex: папка проекта должна быть абсолютным путём");
  std::error_code ec;
  // Symbolic links are resolved first, so a link that points at the home folder is judged as the
  // home folder and not by its own name.
  fs::path real = fs::canonical(cwd, ec);
  if (ec || !fs::is_directory(real, ec)) return fail("Codex: папка проекта не найдена: " + cwd);
  if (!shell::check_project_folder(real)) return fail("Codex: " + std::string(shell::kProjectFolderRefused));
  return {};
}

}  // namespace detail

Result<Json> codex_thread_params(const ThreadOptions& o) {
  Json params{{"sandbox", o.sandbox.value_or("read-only")},
              {"approvalPolicy", o.approval_policy.value_or("never")},
              {"developerInstructions", kDeveloperInstructions}};
  // A JSON null means no tool, the same as an absent option; anything else must pass the check or
  // the whole call fails.
  if (o.question_tool && !o.question_tool->is_null()) {
    if (!valid_question_tool(*o.question_tool)) return fail("Некорректный инструмент Question для Codex");
    params["dynamicTools"] = Json::array({*o.question_tool});
  }
  if (given(o.model)) params["model"] = *o.model;
  if (given(o.cwd)) {
    VQ_TRY_STATUS(detail::check_project_folder(*o.cwd));
    params["cwd"] = *o.cwd;
  }
  // The key is written only for an explicit true; absent and false both leave the configuration
  // untouched.
  if (o.network_access.value_or(false)) params["config"] = {{"sandbox_workspace_write", {{"network_access", true}}}};
  return params;
}

Result<std::string> codex_thread_start(platform::Shell& shell, CodexState& state, const ThreadOptions& options) {
  VQ_TRY_STATUS(codex_ensure_started(shell, state));
  Json params = VQ_TRY(codex_thread_params(options));
  return detail::answered_id(codex_thread_start_request(state, std::move(params), options.window), "thread/start",
                             "thread");
}

Result<Json> codex_model_list(platform::Shell& shell, CodexState& state) {
  VQ_TRY_STATUS(codex_ensure_started(shell, state));
  Json result = VQ_TRY(codex_rpc_request(state, "model/list", Json::object()));
  Json models = Json::array();
  const Json* data = json_at(result, {"data"});
  // A reply without a data array yields an empty list, not an error.
  if (!data || !data->is_array()) return models;
  for (const Json& entry : *data) {
    const Json* hidden = entry.is_object() ? json_at(entry, {"hidden"}) : nullptr;
    // Only a boolean true hides a model. An entry with "hidden": "true" as text, or one that is
    // not an object, stays in the list.
    if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
    models.push_back(entry);
  }
  return models;
}

}  // namespace velquin::codex
