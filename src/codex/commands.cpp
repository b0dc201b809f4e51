/*
 * Connects command names called from the application's pages to the functions of the Codex bridge.
 * A handler reads its arguments from the Call, fetches the shared CodexState through it and hands
 * them to the bridge; the outcome goes back as JSON or as an error. Commands that start a thread
 * also pass on the calling window's label, which later decides where that thread's events are
 * sent. The names become known once register_codex_commands has filled the table.
 */
#include "codex/internal.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::codex {

namespace {

// Gives commands that have nothing to return a JSON null on success, while an error passes through
// unchanged.
Result<Json> null_on_success(Status st) {
  if (!st) return std::unexpected(st.error());
  return Json(nullptr);
}

// The window whose page asks; a caller no window could be named for counts as the main window's.
std::string caller_window(const commands::Call& c) {
  return c.caller().window_label.empty() ? std::string("main") : c.caller().window_label;
}

Result<Json> new_thread(commands::Call& c) {
  // The options are filled by position, so this order must follow the order ThreadOptions expects.
  ThreadOptions o{c.opt_text("model"), c.opt_text("sandbox"), c.opt_text("approvalPolicy"), c.opt_text("cwd"),
                  c.opt_flag("networkAccess"), c.opt_json("questionTool"), caller_window(c)};
  return Json(VQ_TRY(codex_thread_start(c.shell(), c.state<CodexState>(), o)));
}

Result<Json> new_design_thread(commands::Call& c) {
  auto& design = c.state<local_mcp::DesignMcpState>();
  // Ownership is checked before the token is read and placed in the server entry.
  VQ_TRY_STATUS(local_mcp::design_mcp_check_owner(design));
  auto token = local_mcp::design_mcp_token(design);
  Json extra = design_canvas_servers(design_thread_mcp_url(local_mcp::design_mcp_url()), token);
  return Json(VQ_TRY(codex_design_thread_start(c.shell(), c.state<CodexState>(), c.opt_text("model"), c.opt_text("cwd"),
                                               extra, caller_window(c))));
}

Result<Json> send_turn(commands::Call& c) {
  TurnOptions o{c.text("threadId"),       c.text("text"),         c.opt_text("model"),
                c.opt_text("sandbox"),    c.opt_text("approvalPolicy"), c.opt_text("cwd"),
                c.opt_flag("networkAccess"), c.opt_text("effort")};
  return Json(VQ_TRY(codex_turn_start(c.shell(), c.state<CodexState>(), o)));
}

Result<Json> question_respond(commands::Call& c) {
  return null_on_success(codex_question_reply(c.state<CodexState>(), c.json("requestId"), c.text("threadId"),
                                              c.text("turnId"), c.opt_json("result"), c.opt_text("error")));
}

Result<Json> mcp_reply(commands::Call& c) {
  auto& mcp = c.state<CodexState>().mcp;
  // The id is read as an unsigned integer, unlike question and approval ids, which stay raw JSON
  // because those may also be strings.
  return Json(VQ_TRY(codex_mcp::codex_mcp_reply(mcp, c.u64("requestId"), c.opt_json("result"), c.opt_text("error"))));
}

}  // namespace

void register_codex_commands(commands::CommandTable& table) {
  table.on("codex_stop", [](commands::Call& c) { return null_on_success(codex_stop_app_server(c.state<CodexState>())); });
  table.on("codex_new_thread", new_thread);
  table.on("codex_new_design_thread", new_design_thread);
  table.on("codex_list_models", [](commands::Call& c) { return codex_model_list(c.shell(), c.state<CodexState>()); });
  table.on("codex_send_turn", send_turn);
  table.on("codex_interrupt_turn", [](commands::Call& c) {
    return null_on_success(codex_turn_interrupt(c.state<CodexState>(), c.text("threadId"), c.text("turnId")));
  });
  table.on("codex_approval_respond", [](commands::Call& c) {
    return null_on_success(codex_approval_reply(c.state<CodexState>(), c.json("requestId"), c.text("decision")));
  });
  table.on("codex_question_respond", question_respond);
  table.on("codex_mcp_reply", mcp_reply);
  table.on("codex_check_status", [](commands::Call& c) {
    return Result<Json>(codex_status_payload(codex_login_status(c.state<CodexState>().settings)));
  });
}

}  // namespace velquin::codex
