// The table of every command the front end can invoke: name, mode, owning subsystem and the
// JSON arguments in reading order. Keep it a list: behaviour lives with the subsystems.
#include "lib/commands/commands.h"

namespace velquin::commands {

namespace {

// An entry holds the JSON key, the type it is read as, a flag that is true for an argument that
// may be left out, and for Record arguments the description of the record. The order of entries is
// the reading order, so moving one is a change of behaviour, not of layout. Here {"fileName":
// "a.txt", "contents": "x"} satisfies the spec, while leaving out contents does not.
const ArgSpec a_desktop_export_save[] = {{"fileName", ArgType::Text, false}, {"contents", ArgType::Text, false}};
const ArgSpec a_desktop_external_open[] = {{"url", ArgType::Text, false}};
const ArgSpec a_desktop_keep_awake_set[] = {{"enabled", ArgType::Flag, false}};
const ArgSpec a_desktop_launch_at_login_set[] = {{"enabled", ArgType::Flag, false}};
const ArgSpec a_desktop_link_open[] = {{"url", ArgType::Text, false}};
const ArgSpec a_desktop_menu_bar_set[] = {{"enabled", ArgType::Flag, false}};
// A Record argument sits one level down: the caller sends {"payload": {...}}, not the fields
// themselves at the top. The fourth member points to the description of those fields, which lives
// in records; specs of other types leave that member at its default.
const ArgSpec a_desktop_shortcuts_set[] = {{"payload", ArgType::Record, false, &records::ShortcutsPayload}};
const ArgSpec a_set_dock_icon[] = {{"icon", ArgType::Text, false}};
// The optional flag and the record description are independent. labels may be missing as a whole;
// which fields it needs when present is a matter for records::EditMenuLabels, not for this line.
const ArgSpec a_show_edit_menu[] = {{"editable", ArgType::Flag, false}, {"labels", ArgType::Record, true, &records::EditMenuLabels}};
// The key of a record argument need not be payload. The front end has to send this one under
// state, and the name of the record type plays no part in the JSON.
const ArgSpec a_tray_update[] = {{"state", ArgType::Record, false, &records::TrayState}};
const ArgSpec a_window_set_mode[] = {{"mode", ArgType::Text, false}};
const ArgSpec a_webview_error_log[] = {{"message", ArgType::Text, false}};
// The token may be left out here, whereas the design_file commands further down declare the same
// key as required. Both take it as Json, so its inner shape is not described in this table.
const ArgSpec a_design_editor_session[] = {{"token", ArgType::Json, true}};
const ArgSpec a_account_api_request[] = {{"payload", ArgType::Record, false, &records::AccountApiPayload}};
// One AuthPayload description serves the email confirm, email start and OAuth start commands, and
// RegisterPayload likewise serves the three register commands. A field added to or made required
// in either record therefore changes three commands at once.
const ArgSpec a_auth_email_confirm[] = {{"payload", ArgType::Record, false, &records::AuthPayload}};
const ArgSpec a_auth_email_start[] = {{"payload", ArgType::Record, false, &records::AuthPayload}};
const ArgSpec a_auth_oauth_start[] = {{"payload", ArgType::Record, false, &records::AuthPayload}};
const ArgSpec a_auth_profile_get[] = {{"payload", ArgType::Record, false, &records::AuthProfilePayload}};
const ArgSpec a_auth_register_complete[] = {{"payload", ArgType::Record, false, &records::RegisterPayload}};
const ArgSpec a_auth_register_email_confirm[] = {{"payload", ArgType::Record, false, &records::RegisterPayload}};
const ArgSpec a_auth_register_email_start[] = {{"payload", ArgType::Record, false, &records::RegisterPayload}};
// In the secure_store commands that take account directly, it may be left out. The chat, draw,
// lex, notes and memory commands below require it, so the two conventions should not be mixed when
// a new command is copied from a neighbour.
const ArgSpec a_secure_store_account[] = {{"account", ArgType::Text, true}};
const ArgSpec a_secure_store_delete[] = {{"key", ArgType::Text, false}, {"account", ArgType::Text, true}};
const ArgSpec a_secure_store_get[] = {{"key", ArgType::Text, false}, {"account", ArgType::Text, true}};
// The legacy pair works on a list of keys in one call and has no account argument, unlike
// secure_store_get and secure_store_delete, which take a single key.
const ArgSpec a_secure_store_legacy_delete[] = {{"keys", ArgType::TextList, false}};
const ArgSpec a_secure_store_legacy_list[] = {{"keys", ArgType::TextList, false}};
// Setting a secret wraps its values in a payload record, while get and delete take key and account
// at the top level. Sending {"key": ..., "account": ...} flat works for those two but does not
// match this spec.
const ArgSpec a_secure_store_set[] = {{"payload", ArgType::Record, false, &records::SecretPayload}};
const ArgSpec a_chat_store_clear[] = {{"account", ArgType::Text, false}};
// chats is a JsonList, while messages in chat_store_write is JsonItems. They are separate argument
// types, so one cannot be swapped for the other without checking what the handler reads.
const ArgSpec a_chat_store_import[] = {{"account", ArgType::Text, false}, {"chats", ArgType::JsonList, false}};
const ArgSpec a_chat_store_list[] = {{"account", ArgType::Text, false}};
// withRevision may be left out, so older or simpler callers can read a chat with just account and
// chatId. A new argument on an existing command needs the same flag if present callers are to keep
// working.
const ArgSpec a_chat_store_read[] = {{"account", ArgType::Text, false}, {"chatId", ArgType::Text, false}, {"withRevision", ArgType::Flag, true}};
// expectedRevision is the optional partner of the revision that chat_store_read can be asked for.
// Being U64, it is a whole number from 0 up; a caller with no revision at hand leaves the key out
// instead of sending a marker such as -1.
const ArgSpec a_chat_store_write[] = {{"account", ArgType::Text, false}, {"chatId", ArgType::Text, false}, {"messages", ArgType::JsonItems, false}, {"expectedRevision", ArgType::U64, true}};
const ArgSpec a_chat_workspace_ensure[] = {{"account", ArgType::Text, false}, {"chatId", ArgType::Text, false}};
const ArgSpec a_draw_store_list[] = {{"account", ArgType::Text, false}};
const ArgSpec a_draw_store_read[] = {{"account", ArgType::Text, false}, {"id", ArgType::Text, false}};
const ArgSpec a_draw_store_remove[] = {{"account", ArgType::Text, false}, {"id", ArgType::Text, false}};
// There is no id argument here, although read and remove have one. Besides the account and the
// expected revision, the board JSON is everything the command receives, so whatever tells boards
// apart has to be found inside it or made by the handler. notes_store_write follows the same
// pattern with note.
const ArgSpec a_draw_store_write[] = {{"account", ArgType::Text, false}, {"board", ArgType::Json, false}, {"expectedRevision", ArgType::U64, true}};
const ArgSpec a_lex_store_read[] = {{"account", ArgType::Text, false}, {"id", ArgType::Text, false}};
// The lex store calls its number expectedSequence, not expectedRevision as the chat, draw and
// notes stores do. Since arguments are matched by key, the name has to be kept exact on both
// sides.
const ArgSpec a_lex_store_write[] = {{"account", ArgType::Text, false}, {"record", ArgType::Json, false}, {"expectedSequence", ArgType::U64, true}};
const ArgSpec a_memory_read[] = {{"account", ArgType::Text, false}, {"reference", ArgType::Text, false}};
// Two arguments are required and three narrow the search. kinds is a list even for one kind, so a
// caller sends ["note"] and not "note", whereas exclude takes a single text.
const ArgSpec a_memory_search[] = {{"account", ArgType::Text, false}, {"query", ArgType::Text, false}, {"kinds", ArgType::TextList, true}, {"exclude", ArgType::Text, true}, {"limit", ArgType::U64, true}};
const ArgSpec a_notes_store_list[] = {{"account", ArgType::Text, false}};
const ArgSpec a_notes_store_read[] = {{"account", ArgType::Text, false}, {"id", ArgType::Text, false}};
const ArgSpec a_notes_store_remove[] = {{"account", ArgType::Text, false}, {"id", ArgType::Text, false}};
const ArgSpec a_notes_store_write[] = {{"account", ArgType::Text, false}, {"note", ArgType::Json, false}, {"expectedRevision", ArgType::U64, true}};
// upstream may be left out here but is required by relay_proxy_url below. The commands look alike,
// yet a call with no arguments fits only this one.
const ArgSpec a_giga_proxy_url[] = {{"upstream", ArgType::Text, true}, {"scope", ArgType::Text, true}};
const ArgSpec a_relay_proxy_url[] = {{"upstream", ArgType::Text, false}};
// The HTTP method travels as methodName, not method. timeoutSecs counts seconds; the mcp_start
// commands use timeoutMs instead, so 30 seconds is 30 here and 30000 there.
const ArgSpec a_flow_http_request[] = {{"methodName", ArgType::Text, false}, {"url", ArgType::Text, false}, {"headers", ArgType::Json, true}, {"body", ArgType::Text, true}, {"timeoutSecs", ArgType::U64, true}, {"followRedirects", ArgType::Flag, true}};
// The agent_kernel arguments are plain Json, even where the key is payload as in the Record
// commands. No field list stands behind them in this table, so a change to their shape shows up in
// the code that handles them and not here.
const ArgSpec a_agent_kernel_diagnostics[] = {{"record", ArgType::Json, false}};
const ArgSpec a_agent_kernel_lab_request[] = {{"payload", ArgType::Json, false}};
const ArgSpec a_agent_kernel_request[] = {{"payload", ArgType::Json, false}};
// Unlike flow_http_request, this command requires both headers and body; a request without extra
// headers still has to send the key. body is Text, so a JSON body is passed as an already
// serialized string, while step and admit go over as JSON values.
const ArgSpec a_model_step_open[] = {{"step", ArgType::Json, false}, {"url", ArgType::Text, false}, {"headers", ArgType::Json, false}, {"body", ArgType::Text, false}, {"admit", ArgType::Json, true}};
// The offset is required on the first read as well as on later ones, so the reader keeps its own
// position and sends it along with the stream id. headSeen can be left out.
const ArgSpec a_model_step_read[] = {{"streamId", ArgType::Text, false}, {"offset", ArgType::U64, false}, {"headSeen", ArgType::Flag, true}};
const ArgSpec a_model_step_cancel[] = {{"streamId", ArgType::Text, false}};
// This pair spells the key accountId where the stores use account. Keeping takes one runId with
// its workId and parts, whereas reading takes runIds, a list, so several runs can be asked for in
// one call.
const ArgSpec a_model_step_words_keep[] = {{"accountId", ArgType::Text, false}, {"runId", ArgType::Text, false}, {"workId", ArgType::Text, false}, {"parts", ArgType::Json, false}};
const ArgSpec a_model_step_words_read[] = {{"accountId", ArgType::Text, false}, {"runIds", ArgType::TextList, false}};
const ArgSpec a_project_authorize_job[] = {{"request", ArgType::Json, false}};
// path, command and timeoutSecs have the same keys and types in project_run_command, which adds an
// optional permit and commandId. Keep the three shared arguments in step, so that a command can be
// described the same way to both.
const ArgSpec a_project_authorize_command[] = {{"path", ArgType::Text, false}, {"command", ArgType::Text, false}, {"timeoutSecs", ArgType::U64, true}};
// maxChars and offset let a long page be taken in pieces: with maxChars 1000, a second call can
// ask for offset 1000. Both are optional, so a call with just the url is valid.
const ArgSpec a_web_fetch[] = {{"url", ArgType::Text, false}, {"maxChars", ArgType::U64, true}, {"offset", ArgType::U64, true}, {"fingerprint", ArgType::Text, true}, {"browser", ArgType::Text, true}};
// requestId is a number here but Json in codex_approval_respond and codex_question_respond. The
// latter two can therefore carry an id of another JSON type, such as a string, which U64 cannot
// hold; do not unify the three.
const ArgSpec a_codex_mcp_reply[] = {{"requestId", ArgType::U64, false}, {"result", ArgType::Json, true}, {"error", ArgType::Text, true}};
const ArgSpec a_codex_approval_respond[] = {{"requestId", ArgType::Json, false}, {"decision", ArgType::Text, false}};
const ArgSpec a_codex_interrupt_turn[] = {{"threadId", ArgType::Text, false}, {"turnId", ArgType::Text, false}};
// A design thread accepts a model and a folder and nothing else. sandbox, approvalPolicy and
// networkAccess are not declared here, so passing them as for codex_new_thread has no place in
// this spec.
const ArgSpec a_codex_new_design_thread[] = {{"model", ArgType::Text, true}, {"cwd", ArgType::Text, true}};
const ArgSpec a_codex_new_thread[] = {{"model", ArgType::Text, true}, {"sandbox", ArgType::Text, true}, {"approvalPolicy", ArgType::Text, true}, {"cwd", ArgType::Text, true}, {"networkAccess", ArgType::Flag, true}, {"questionTool", ArgType::Json, true}};
// result and error are both optional because a reply carries one or the other. The spec has no way
// to tie two arguments together, so it accepts a call with both or with neither, and telling those
// cases apart is left to the handler. codex_mcp_reply has the same pair.
const ArgSpec a_codex_question_respond[] = {{"requestId", ArgType::Json, false}, {"threadId", ArgType::Text, false}, {"turnId", ArgType::Text, false}, {"result", ArgType::Json, true}, {"error", ArgType::Text, true}};
// The settings of codex_new_thread, from model to networkAccess, can be given again with a turn,
// and effort exists only here. questionTool goes the other way: it is declared for a new thread
// and not for a turn. Since the settings are optional, a plain turn needs just threadId and text.
const ArgSpec a_codex_send_turn[] = {{"threadId", ArgType::Text, false}, {"text", ArgType::Text, false}, {"model", ArgType::Text, true}, {"sandbox", ArgType::Text, true}, {"approvalPolicy", ArgType::Text, true}, {"cwd", ArgType::Text, true}, {"networkAccess", ArgType::Flag, true}, {"effort", ArgType::Text, true}};
// Both arguments and context are required, so a tool that takes no input still gets an explicit
// value such as {}. mcp_cancel_request has context as well but no tool name.
const ArgSpec a_mcp_call_tool[] = {{"id", ArgType::Text, false}, {"name", ArgType::Text, false}, {"arguments", ArgType::Json, false}, {"context", ArgType::Json, false}};
const ArgSpec a_mcp_cancel_request[] = {{"id", ArgType::Text, false}, {"context", ArgType::Json, false}};
// binding is optional JSON here and in mcp_stop_server. The id alone is enough for the spec, and a
// caller that holds a binding can add it.
const ArgSpec a_mcp_list_tools[] = {{"id", ArgType::Text, false}, {"binding", ArgType::Json, true}};
// The OAuth commands are keyed by url, while the commands for listing, calling and stopping are
// keyed by a server id. The two are not interchangeable.
const ArgSpec a_mcp_oauth_cancel[] = {{"url", ArgType::Text, false}};
const ArgSpec a_mcp_oauth_sign_in[] = {{"url", ArgType::Text, false}};
const ArgSpec a_mcp_oauth_sign_out[] = {{"url", ArgType::Text, false}};
const ArgSpec a_mcp_oauth_status[] = {{"url", ArgType::Text, false}};
// An HTTP server is described by a url and an optional bearer, a local one by command and args
// below. Both share id and timeoutMs, which counts milliseconds: 1500 means a second and a half.
const ArgSpec a_mcp_start_http_server[] = {{"id", ArgType::Text, false}, {"url", ArgType::Text, false}, {"bearer", ArgType::Text, true}, {"timeoutMs", ArgType::U64, true}};
// args is required even when the program takes none, in which case it is []. env maps names to
// text values, but secretEnv is a bare list of texts, so there is no room in it for a value beside
// each entry.
const ArgSpec a_mcp_start_server[] = {{"id", ArgType::Text, false}, {"command", ArgType::Text, false}, {"args", ArgType::TextList, false}, {"env", ArgType::TextMap, true}, {"cwd", ArgType::Text, true}, {"framing", ArgType::Text, true}, {"timeoutMs", ArgType::U64, true}, {"secretEnv", ArgType::TextList, true}};
// Five arguments of mcp_start_server with the same keys, types and flags, minus id, framing and
// timeoutMs. An argument that changes what gets launched belongs in both specs, or consent would
// be asked about less than what is started. Two rows of the table use this array,
// mcp_launch_consent and mcp_launch_consented, so an edit reaches both.
const ArgSpec a_mcp_launch_consent[] = {{"command", ArgType::Text, false}, {"args", ArgType::TextList, false}, {"env", ArgType::TextMap, true}, {"cwd", ArgType::Text, true}, {"secretEnv", ArgType::TextList, true}};
const ArgSpec a_mcp_stop_server[] = {{"id", ArgType::Text, false}, {"binding", ArgType::Json, true}};
const ArgSpec a_design_editor_open[] = {{"payload", ArgType::Record, false, &records::DesignEditorPayload}};
const ArgSpec a_local_mcp_start[] = {{"payload", ArgType::Record, false, &records::LocalMcpStartPayload}};
const ArgSpec a_local_mcp_status[] = {{"service", ArgType::Text, false}};
const ArgSpec a_local_mcp_stop[] = {{"service", ArgType::Text, false}};
// service picks one of the local servers, so approve needs it next to the listener. The design_mcp
// commands have no service argument, which is why design_mcp_approve takes the listener alone.
const ArgSpec a_local_mcp_approve[] = {{"service", ArgType::Text, false}, {"listener", ArgType::Text, false}};
const ArgSpec a_design_mcp_approve[] = {{"listener", ArgType::Text, false}};
const ArgSpec a_project_reveal[] = {{"path", ArgType::Text, false}};
const ArgSpec a_terminal_close[] = {{"id", ArgType::Text, false}};
// Terminal sizes are U16, giving a range of 0 to 65535; an ordinary 120 by 40 fits easily, and a
// negative or fractional size is not a U16. terminal_resize uses the same types, so a size
// accepted on opening can also be set later.
const ArgSpec a_terminal_open[] = {{"id", ArgType::Text, false}, {"cwd", ArgType::Text, false}, {"cols", ArgType::U16, false}, {"rows", ArgType::U16, false}};
const ArgSpec a_terminal_resize[] = {{"id", ArgType::Text, false}, {"cols", ArgType::U16, false}, {"rows", ArgType::U16, false}};
const ArgSpec a_terminal_write[] = {{"id", ArgType::Text, false}, {"data", ArgType::Text, false}};
// id and run are separate required texts, and tests_stop takes id alone. Whatever is to be
// stoppable has to be found by id, without the run value.
const ArgSpec a_tests_run[] = {{"id", ArgType::Text, false}, {"run", ArgType::Text, false}, {"cwd", ArgType::Text, false}, {"command", ArgType::Text, false}};
const ArgSpec a_tests_stop[] = {{"id", ArgType::Text, false}};
// One path names the folder completely. project_make_dir instead splits the place into the
// project's path and a relative part, so the two commands take different calls for the same
// folder.
const ArgSpec a_filesystem_make_dir[] = {{"path", ArgType::Text, false}};
// In the project commands path comes first, and the second key depends on the family: commands
// about changes, such as diff, stage, revert and hunks, say file, while those that read, write,
// list or open say relative. A new command should follow its family, since the key is part of the
// call.
const ArgSpec a_project_apply_hunk[] = {{"path", ArgType::Text, false}, {"file", ArgType::Text, false}, {"hunk", ArgType::Text, false}, {"action", ArgType::Text, false}};
const ArgSpec a_project_changes[] = {{"path", ArgType::Text, false}};
const ArgSpec a_project_compare_changes[] = {{"path", ArgType::Text, false}, {"base", ArgType::Text, false}};
// The compare commands add base to the arguments of their plain counterparts. It is required, so
// there is no default to compare against; project_file_diff is the one to use without a base.
const ArgSpec a_project_compare_file_bytes[] = {{"path", ArgType::Text, false}, {"base", ArgType::Text, false}, {"file", ArgType::Text, false}};
const ArgSpec a_project_compare_file_diff[] = {{"path", ArgType::Text, false}, {"base", ArgType::Text, false}, {"file", ArgType::Text, false}};
const ArgSpec a_project_create_worktree[] = {{"path", ArgType::Text, false}};
// oldText and newText are both required, so deleting a passage means sending newText as an empty
// string and not leaving it out. replaceAll is optional, which lets the common call do without it.
const ArgSpec a_project_edit_file[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}, {"oldText", ArgType::Text, false}, {"newText", ArgType::Text, false}, {"replaceAll", ArgType::Flag, true}};
const ArgSpec a_project_file_diff[] = {{"path", ArgType::Text, false}, {"file", ArgType::Text, false}};
const ArgSpec a_project_git_init[] = {{"path", ArgType::Text, false}};
const ArgSpec a_project_git_log[] = {{"path", ArgType::Text, false}, {"limit", ArgType::U64, true}};
const ArgSpec a_project_git_refs[] = {{"path", ArgType::Text, false}};
const ArgSpec a_project_git_status[] = {{"path", ArgType::Text, false}};
const ArgSpec a_project_instructions_read[] = {{"path", ArgType::Text, false}};
const ArgSpec a_project_list_dir[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}};
const ArgSpec a_project_make_dir[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}};
const ArgSpec a_project_open_file[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}};
const ArgSpec a_project_read_bytes[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}};
const ArgSpec a_project_read_file[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}, {"startLine", ArgType::U64, true}, {"lineCount", ArgType::U64, true}};
const ArgSpec a_project_revert_file[] = {{"path", ArgType::Text, false}, {"file", ArgType::Text, false}};
// commandId is optional here but is the one thing project_cancel_command accepts. A caller that
// may want to cancel has to choose an id and send it with the run.
const ArgSpec a_project_run_command[] = {{"path", ArgType::Text, false}, {"command", ArgType::Text, false}, {"timeoutSecs", ArgType::U64, true}, {"permit", ArgType::Text, true}, {"commandId", ArgType::Text, true}};
const ArgSpec a_project_cancel_command[] = {{"commandId", ArgType::Text, false}};
const ArgSpec a_project_search[] = {{"path", ArgType::Text, false}, {"query", ArgType::Text, false}, {"subfolder", ArgType::Text, true}};
const ArgSpec a_project_stage_file[] = {{"path", ArgType::Text, false}, {"file", ArgType::Text, false}, {"staged", ArgType::Flag, false}};
// JSON has no binary type, so the bytes travel as base64 text, which grows them by a third: 3
// bytes become 4 characters. Text files go through project_write_file, which takes contents as is
// and also has the optional mode and expectedSha256.
const ArgSpec a_project_write_bytes[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}, {"base64", ArgType::Text, false}};
const ArgSpec a_project_write_file[] = {{"path", ArgType::Text, false}, {"relative", ArgType::Text, false}, {"contents", ArgType::Text, false}, {"mode", ArgType::Text, true}, {"expectedSha256", ArgType::Text, true}};
const ArgSpec a_web_search[] = {{"query", ArgType::Text, false}, {"limit", ArgType::U64, true}, {"language", ArgType::Text, true}, {"browser", ArgType::Text, true}};
const ArgSpec a_browser_action[] = {{"id", ArgType::Text, false}, {"action", ArgType::Text, false}};
const ArgSpec a_browser_close[] = {{"id", ArgType::Text, false}};
const ArgSpec a_browser_local_url[] = {{"path", ArgType::Text, false}};
const ArgSpec a_browser_navigate[] = {{"id", ArgType::Text, false}, {"url", ArgType::Text, false}};
// Coordinates are F64 so that fractional positions, such as 12.5 on a scaled layout, pass without
// rounding. All arguments are required, so hiding a view still means sending its full bounds along
// with visible set to false.
const ArgSpec a_browser_set_bounds[] = {{"id", ArgType::Text, false}, {"x", ArgType::F64, false}, {"y", ArgType::F64, false}, {"width", ArgType::F64, false}, {"height", ArgType::F64, false}, {"visible", ArgType::Flag, false}};
const ArgSpec a_browser_eval[] = {{"id", ArgType::Text, false}, {"script", ArgType::Text, false}};
const ArgSpec a_browser_inspect[] = {{"id", ArgType::Text, false}, {"action", ArgType::Text, false}};
// The bounds have the same keys and types as in browser_set_bounds, but there is no visible flag.
// The initial script and the user agent can be given only here; browser_navigate takes just the id
// and the url.
const ArgSpec a_browser_open[] = {{"id", ArgType::Text, false}, {"url", ArgType::Text, false}, {"x", ArgType::F64, false}, {"y", ArgType::F64, false}, {"width", ArgType::F64, false}, {"height", ArgType::F64, false}, {"initScript", ArgType::Text, true}, {"userAgent", ArgType::Text, true}};
const ArgSpec a_browser_overlay[] = {{"id", ArgType::Text, false}, {"overlay", ArgType::Json, false}};
const ArgSpec a_browser_read_text[] = {{"id", ArgType::Text, false}};
const ArgSpec a_browser_snapshot[] = {{"id", ArgType::Text, false}};
const ArgSpec a_mail_cancel_connect[] = {{"account", ArgType::Text, false}};
const ArgSpec a_mail_request[] = {{"payload", ArgType::Json, false}};
// path and title stand beside the payload, not inside it: {"payload": {...}, "title": "..."}. The
// payload is required even if the caller has no path or title to give.
const ArgSpec a_runtime_manager_choose_import_dir[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}, {"path", ArgType::Text, true}, {"title", ArgType::Text, true}};
const ArgSpec a_runtime_manager_choose_models_dir[] = {{"path", ArgType::Text, true}, {"title", ArgType::Text, true}};
// the dialog's title in the interface's language, which only the page knows
const ArgSpec a_project_choose_folder[] = {{"title", ArgType::Text, true}};
const ArgSpec a_models_discover_external[] = {{"known", ArgType::TextList, false}};
// needsLink is a required flag, so the caller has to decide and send true or false; an absent key
// does not stand for false. modelsDir is the one argument that may be left out.
const ArgSpec a_models_prepare_import[] = {{"path", ArgType::Text, false}, {"name", ArgType::Text, false}, {"needsLink", ArgType::Flag, false}, {"modelsDir", ArgType::Text, true}};
const ArgSpec a_ollama_registry_info[] = {{"name", ArgType::Text, false}, {"tag", ArgType::Text, false}};
// RuntimeOptions is shared by the runtime_manager commands from here to sync_local_build that take
// a payload, and by the import folder chooser above. A new required field in that record breaks
// callers of the whole group, a status query included.
const ArgSpec a_runtime_manager_check_update[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
// The diagnostic settings sit beside the shared options because they concern this one command.
// contextSize is U32, so its largest value is 4294967295, unlike the U64 counts used in most other
// specs.
const ArgSpec a_runtime_manager_diagnose[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}, {"modelId", ArgType::Text, true}, {"cpuOnly", ArgType::Flag, true}, {"performance", ArgType::Flag, true}, {"contextSize", ArgType::U32, true}};
const ArgSpec a_runtime_manager_diagnostic_models[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_restart[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_save_diagnostics[] = {{"id", ArgType::Text, false}, {"path", ArgType::Text, true}};
const ArgSpec a_runtime_manager_start[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_status[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_stop[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_install_update[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_runtime_manager_sync_local_build[] = {{"payload", ArgType::Record, false, &records::RuntimeOptions}};
const ArgSpec a_design_api_request[] = {{"payload", ArgType::Record, false, &records::DesignApiPayload}};
// The design_file commands require token, as Json, and take it at the top level.
// design_api_request and draw_api_request instead put what they need into a record.
const ArgSpec a_design_file_duplicate[] = {{"token", ArgType::Json, false}, {"fileId", ArgType::Text, false}, {"title", ArgType::Text, false}};
const ArgSpec a_design_file_import[] = {{"token", ArgType::Json, false}, {"fileName", ArgType::Text, false}, {"title", ArgType::Text, false}, {"data", ArgType::Text, false}};
const ArgSpec a_design_file_spec[] = {{"token", ArgType::Json, false}, {"fileId", ArgType::Text, false}, {"frame", ArgType::Text, true}, {"assetsDir", ArgType::Text, true}};
const ArgSpec a_design_file_thumbnail[] = {{"token", ArgType::Json, false}, {"fileId", ArgType::Text, false}};
const ArgSpec a_draw_api_request[] = {{"payload", ArgType::Record, false, &records::DrawApiPayload}};
// The encoded bytes are called dataBase64 here, base64 in project_write_bytes, and contents in
// desktop_export_save is plain text. Check the key and the encoding when moving a caller from one
// to another.
const ArgSpec a_draw_export_save[] = {{"fileName", ArgType::Text, false}, {"dataBase64", ArgType::Text, false}};
const ArgSpec a_notes_api_get[] = {{"payload", ArgType::Record, false, &records::NotesApiPayload}};
const ArgSpec a_notes_unsplash_search[] = {{"query", ArgType::Text, false}, {"page", ArgType::U32, true}};
const ArgSpec a_component_install[] = {{"kind", ArgType::Text, false}};
const ArgSpec a_marketplace_fetch[] = {{"repo", ArgType::Text, false}};
// projectPath is optional throughout the skill and plugin commands that have it, so they can be
// called with no project open. Where scope appears it is required, and the spec does not make
// projectPath depend on its value.
const ArgSpec a_plugin_folder_remove[] = {{"id", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
// A plugin is described by a JSON spec, whereas skill_install_github takes its source as plain
// text. Both have the optional replace flag, so a call that says nothing about an existing copy
// leaves that choice to the handler.
const ArgSpec a_plugin_install_github[] = {{"spec", ArgType::Json, false}, {"scope", ArgType::Text, false}, {"projectPath", ArgType::Text, true}, {"replace", ArgType::Flag, true}};
const ArgSpec a_plugins_folder_list[] = {{"projectPath", ArgType::Text, true}};
const ArgSpec a_plugins_folder_open[] = {{"scope", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
const ArgSpec a_skill_create[] = {{"name", ArgType::Text, false}, {"description", ArgType::Text, false}, {"body", ArgType::Text, false}, {"scope", ArgType::Text, false}, {"projectPath", ArgType::Text, true}, {"replace", ArgType::Flag, true}};
const ArgSpec a_skill_install_github[] = {{"source", ArgType::Text, false}, {"scope", ArgType::Text, false}, {"projectPath", ArgType::Text, true}, {"replace", ArgType::Flag, true}};
const ArgSpec a_skill_install_local[] = {{"path", ArgType::Text, false}, {"scope", ArgType::Text, false}, {"projectPath", ArgType::Text, true}, {"replace", ArgType::Flag, true}};
const ArgSpec a_skill_installed_sources[] = {{"projectPath", ArgType::Text, true}};
const ArgSpec a_skill_remove[] = {{"id", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
const ArgSpec a_skills_folder[] = {{"id", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
const ArgSpec a_skills_list[] = {{"projectPath", ArgType::Text, true}};
const ArgSpec a_skills_read[] = {{"id", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
// id picks the skill and path the file. Elsewhere, as in skill_install_local, path is the place of
// the skill itself, so the same key has two meanings in this group.
const ArgSpec a_skills_read_file[] = {{"id", ArgType::Text, false}, {"path", ArgType::Text, false}, {"projectPath", ArgType::Text, true}};
// The time window is in milliseconds, and its two ends are optional separately: sinceMs alone
// leaves the end open, untilMs alone leaves the start open.
const ArgSpec a_diagnostics_report_logs[] = {{"runId", ArgType::Text, false}, {"sinceMs", ArgType::U64, true}, {"untilMs", ArgType::U64, true}};
const ArgSpec a_diagnostics_save_report[] = {{"runId", ArgType::Text, false}, {"subject", ArgType::Text, false}, {"body", ArgType::Text, false}};
const ArgSpec a_telemetry_send[] = {{"payload", ArgType::Json, false}};
// With both arguments optional, {} is a valid call, yet the row in the table still names this spec
// so that a device or language can be read when given.
const ArgSpec a_dictation_start[] = {{"deviceId", ArgType::Text, true}, {"language", ArgType::Text, true}};
// request is required so that a plain query and an actual request for permission are told apart by
// an explicit false or true, not by a missing key.
const ArgSpec a_response_notification_permission[] = {{"request", ArgType::Flag, false}};
const ArgSpec a_send_response_notification[] = {{"title", ArgType::Text, false}, {"body", ArgType::Text, false}, {"id", ArgType::Text, false}};

// A row gives the command name, its mode, the number of the owning subsystem and its arguments. {}
// means no arguments. AsyncNoArgs rows all use {}, but {} also occurs with Sync and with Async, as
// in codex_stop, so the mode cannot be derived from it. Rows are grouped by ascending subsystem
// number with gaps, for instance no 2 or 9. The number and not the name prefix decides ownership:
// project_authorize_job is 7, project_authorize_command 8 and project_run_command 14. A new
// command needs its argument array above and a row here.
const CommandSpec kTable[] = {
    {"desktop_data_folder_open", Mode::Sync, 1, {}},
    {"desktop_external_open", Mode::Sync, 1, a_desktop_external_open},
    {"desktop_keep_awake_set", Mode::Async, 1, a_desktop_keep_awake_set},
    {"desktop_launch_at_login_set", Mode::Sync, 1, a_desktop_launch_at_login_set},
    {"desktop_link_open", Mode::Sync, 1, a_desktop_link_open},
    {"desktop_logs_open", Mode::Sync, 1, {}},
    {"desktop_menu_bar_set", Mode::Sync, 1, a_desktop_menu_bar_set},
    {"desktop_settings_get", Mode::Sync, 1, {}},
    {"desktop_shortcuts_set", Mode::Sync, 1, a_desktop_shortcuts_set},
    {"set_dock_icon", Mode::Sync, 1, a_set_dock_icon},
    {"show_edit_menu", Mode::Sync, 1, a_show_edit_menu},
    {"tray_update", Mode::Sync, 1, a_tray_update},
    {"window_close", Mode::Sync, 1, {}},
    {"window_is_fullscreen", Mode::Sync, 1, {}},
    {"window_is_maximized", Mode::Sync, 1, {}},
    {"window_minimize", Mode::Sync, 1, {}},
    {"window_set_mode", Mode::Sync, 1, a_window_set_mode},
    {"window_start_dragging", Mode::Sync, 1, {}},
    {"window_toggle_maximize", Mode::Sync, 1, {}},
    {"deployment_bootstrap", Mode::AsyncNoArgs, 1, {}},
    {"site_origin", Mode::Sync, 1, {}},
    {"webview_error_log", Mode::Async, 1, a_webview_error_log},
    {"desktop_export_save", Mode::Async, 1, a_desktop_export_save},
    {"auth_oauth_cancel", Mode::Sync, 3, {}},
    {"design_editor_session", Mode::Sync, 3, a_design_editor_session},
    {"auth_session_forget", Mode::AsyncNoArgs, 3, {}},
    {"auth_session_refresh", Mode::AsyncNoArgs, 3, {}},
    {"account_api_request", Mode::Async, 3, a_account_api_request},
    {"auth_email_confirm", Mode::Async, 3, a_auth_email_confirm},
    {"auth_email_start", Mode::Async, 3, a_auth_email_start},
    {"auth_oauth_start", Mode::Async, 3, a_auth_oauth_start},
    {"auth_profile_get", Mode::Async, 3, a_auth_profile_get},
    {"auth_register_complete", Mode::Async, 3, a_auth_register_complete},
    {"auth_register_email_confirm", Mode::Async, 3, a_auth_register_email_confirm},
    {"auth_register_email_start", Mode::Async, 3, a_auth_register_email_start},
    {"secure_store_account", Mode::Async, 3, a_secure_store_account},
    {"secure_store_delete", Mode::Async, 3, a_secure_store_delete},
    {"secure_store_get", Mode::Async, 3, a_secure_store_get},
    {"secure_store_legacy_delete", Mode::Async, 3, a_secure_store_legacy_delete},
    {"secure_store_legacy_list", Mode::Async, 3, a_secure_store_legacy_list},
    {"secure_store_set", Mode::Async, 3, a_secure_store_set},
    {"chat_store_clear", Mode::Async, 4, a_chat_store_clear},
    {"chat_store_import", Mode::Async, 4, a_chat_store_import},
    {"chat_store_list", Mode::Async, 4, a_chat_store_list},
    {"chat_store_read", Mode::Async, 4, a_chat_store_read},
    {"chat_store_write", Mode::Async, 4, a_chat_store_write},
    {"chat_workspace_ensure", Mode::Async, 4, a_chat_workspace_ensure},
    {"draw_store_list", Mode::Async, 4, a_draw_store_list},
    {"draw_store_read", Mode::Async, 4, a_draw_store_read},
    {"draw_store_remove", Mode::Async, 4, a_draw_store_remove},
    {"draw_store_write", Mode::Async, 4, a_draw_store_write},
    {"lex_store_read", Mode::Async, 4, a_lex_store_read},
    {"lex_store_write", Mode::Async, 4, a_lex_store_write},
    {"memory_read", Mode::Async, 4, a_memory_read},
    {"memory_search", Mode::Async, 4, a_memory_search},
    {"notes_store_list", Mode::Async, 4, a_notes_store_list},
    {"notes_store_read", Mode::Async, 4, a_notes_store_read},
    {"notes_store_remove", Mode::Async, 4, a_notes_store_remove},
    {"notes_store_write", Mode::Async, 4, a_notes_store_write},
    {"giga_proxy_url", Mode::Sync, 5, a_giga_proxy_url},
    {"relay_proxy_url", Mode::Sync, 5, a_relay_proxy_url},
    {"flow_http_request", Mode::Async, 5, a_flow_http_request},
    {"agent_kernel_diagnostics", Mode::Async, 6, a_agent_kernel_diagnostics},
    {"agent_kernel_lab_request", Mode::Async, 6, a_agent_kernel_lab_request},
    {"agent_kernel_lab_status", Mode::Async, 6, {}},
    {"agent_kernel_request", Mode::Async, 6, a_agent_kernel_request},
    {"agent_kernel_status", Mode::Async, 6, {}},
    {"project_authorize_job", Mode::Sync, 7, a_project_authorize_job},
    {"model_step_open", Mode::Async, 7, a_model_step_open},
    {"model_step_read", Mode::Async, 7, a_model_step_read},
    {"model_step_cancel", Mode::Async, 7, a_model_step_cancel},
    {"model_step_words_keep", Mode::Async, 7, a_model_step_words_keep},
    {"model_step_words_read", Mode::Async, 7, a_model_step_words_read},
    {"project_authorize_command", Mode::Sync, 8, a_project_authorize_command},
    {"web_fetch", Mode::Async, 8, a_web_fetch},
    {"codex_mcp_reply", Mode::Sync, 10, a_codex_mcp_reply},
    {"codex_check_status", Mode::AsyncNoArgs, 10, {}},
    {"codex_approval_respond", Mode::Async, 10, a_codex_approval_respond},
    {"codex_interrupt_turn", Mode::Async, 10, a_codex_interrupt_turn},
    {"codex_list_models", Mode::Async, 10, {}},
    {"codex_new_design_thread", Mode::Async, 10, a_codex_new_design_thread},
    {"codex_new_thread", Mode::Async, 10, a_codex_new_thread},
    {"codex_question_respond", Mode::Async, 10, a_codex_question_respond},
    {"codex_send_turn", Mode::Async, 10, a_codex_send_turn},
    {"codex_stop", Mode::Async, 10, {}},
    {"mcp_running_servers", Mode::Sync, 11, {}},
    {"mcp_call_tool", Mode::Async, 11, a_mcp_call_tool},
    {"mcp_cancel_request", Mode::Async, 11, a_mcp_cancel_request},
    {"mcp_list_tools", Mode::Async, 11, a_mcp_list_tools},
    {"mcp_oauth_cancel", Mode::Async, 11, a_mcp_oauth_cancel},
    {"mcp_oauth_sign_in", Mode::Async, 11, a_mcp_oauth_sign_in},
    {"mcp_oauth_sign_out", Mode::Async, 11, a_mcp_oauth_sign_out},
    {"mcp_oauth_status", Mode::Async, 11, a_mcp_oauth_status},
    {"mcp_start_http_server", Mode::Async, 11, a_mcp_start_http_server},
    {"mcp_start_server", Mode::Async, 11, a_mcp_start_server},
    {"mcp_launch_consent", Mode::Async, 11, a_mcp_launch_consent},
    {"mcp_launch_consented", Mode::Async, 11, a_mcp_launch_consent},
    {"mcp_stop_server", Mode::Async, 11, a_mcp_stop_server},
    {"mcp_choose_server_file", Mode::Sync, 12, {}},
    {"design_editor_available", Mode::AsyncNoArgs, 12, {}},
    {"design_editor_open", Mode::Async, 12, a_design_editor_open},
    {"design_mcp_approve", Mode::Async, 12, a_design_mcp_approve},
    {"design_mcp_start", Mode::Async, 12, {}},
    {"design_mcp_status", Mode::Async, 12, {}},
    {"design_mcp_stop", Mode::Async, 12, {}},
    {"local_mcp_approve", Mode::Async, 12, a_local_mcp_approve},
    {"local_mcp_start", Mode::Async, 12, a_local_mcp_start},
    {"local_mcp_status", Mode::Async, 12, a_local_mcp_status},
    {"local_mcp_stop", Mode::Async, 12, a_local_mcp_stop},
    {"project_choose_folder", Mode::Sync, 13, a_project_choose_folder},
    {"project_reveal", Mode::Sync, 13, a_project_reveal},
    {"terminal_close", Mode::Sync, 13, a_terminal_close},
    {"terminal_open", Mode::Sync, 13, a_terminal_open},
    {"terminal_resize", Mode::Sync, 13, a_terminal_resize},
    {"terminal_write", Mode::Sync, 13, a_terminal_write},
    {"tests_run", Mode::Sync, 14, a_tests_run},
    {"tests_stop", Mode::Sync, 14, a_tests_stop},
    {"documents_folder", Mode::AsyncNoArgs, 14, {}},
    {"filesystem_make_dir", Mode::Async, 14, a_filesystem_make_dir},
    {"project_apply_hunk", Mode::Async, 14, a_project_apply_hunk},
    {"project_changes", Mode::Async, 14, a_project_changes},
    {"project_compare_changes", Mode::Async, 14, a_project_compare_changes},
    {"project_compare_file_bytes", Mode::Async, 14, a_project_compare_file_bytes},
    {"project_compare_file_diff", Mode::Async, 14, a_project_compare_file_diff},
    {"project_create_worktree", Mode::Async, 14, a_project_create_worktree},
    {"project_edit_file", Mode::Async, 14, a_project_edit_file},
    {"project_file_diff", Mode::Async, 14, a_project_file_diff},
    {"project_git_init", Mode::Async, 14, a_project_git_init},
    {"project_git_log", Mode::Async, 14, a_project_git_log},
    {"project_git_refs", Mode::Async, 14, a_project_git_refs},
    {"project_git_status", Mode::Async, 14, a_project_git_status},
    {"project_instructions_read", Mode::Async, 14, a_project_instructions_read},
    {"project_list_dir", Mode::Async, 14, a_project_list_dir},
    {"project_make_dir", Mode::Async, 14, a_project_make_dir},
    {"project_open_file", Mode::Async, 14, a_project_open_file},
    {"project_read_bytes", Mode::Async, 14, a_project_read_bytes},
    {"project_read_file", Mode::Async, 14, a_project_read_file},
    {"project_revert_file", Mode::Async, 14, a_project_revert_file},
    {"project_run_command", Mode::Async, 14, a_project_run_command},
    {"project_cancel_command", Mode::Sync, 14, a_project_cancel_command},
    {"project_search", Mode::Async, 14, a_project_search},
    {"project_stage_file", Mode::Async, 14, a_project_stage_file},
    {"project_write_bytes", Mode::Async, 14, a_project_write_bytes},
    {"project_write_file", Mode::Async, 14, a_project_write_file},
    {"web_search", Mode::Async, 15, a_web_search},
    {"browser_action", Mode::Sync, 16, a_browser_action},
    {"browser_close", Mode::Sync, 16, a_browser_close},
    {"browser_local_url", Mode::Sync, 16, a_browser_local_url},
    {"browser_navigate", Mode::Sync, 16, a_browser_navigate},
    {"browser_set_bounds", Mode::Sync, 16, a_browser_set_bounds},
    {"browser_eval", Mode::Async, 16, a_browser_eval},
    {"browser_inspect", Mode::Async, 16, a_browser_inspect},
    {"browser_open", Mode::Async, 16, a_browser_open},
    {"browser_overlay", Mode::Async, 16, a_browser_overlay},
    {"browser_read_text", Mode::Async, 16, a_browser_read_text},
    {"browser_snapshot", Mode::Async, 16, a_browser_snapshot},
    {"web_browsers", Mode::Async, 16, {}},
    {"mail_cancel_connect", Mode::Sync, 17, a_mail_cancel_connect},
    {"mail_request", Mode::Async, 17, a_mail_request},
    {"runtime_manager_choose_import_dir", Mode::Sync, 19, a_runtime_manager_choose_import_dir},
    {"runtime_manager_choose_models_dir", Mode::Sync, 19, a_runtime_manager_choose_models_dir},
    {"runtime_manager_open_folder", Mode::Sync, 19, {}},
    {"machine_memory", Mode::AsyncNoArgs, 19, {}},
    {"model_catalog_remote", Mode::AsyncNoArgs, 19, {}},
    {"models_discover_external", Mode::Async, 19, a_models_discover_external},
    {"models_prepare_import", Mode::Async, 19, a_models_prepare_import},
    {"ollama_registry_info", Mode::Async, 19, a_ollama_registry_info},
    {"runtime_manager_check_update", Mode::Async, 19, a_runtime_manager_check_update},
    {"runtime_manager_diagnose", Mode::Async, 19, a_runtime_manager_diagnose},
    {"runtime_manager_diagnostic_models", Mode::Async, 19, a_runtime_manager_diagnostic_models},
    {"runtime_manager_restart", Mode::Async, 19, a_runtime_manager_restart},
    {"runtime_manager_save_diagnostics", Mode::Async, 19, a_runtime_manager_save_diagnostics},
    {"runtime_manager_start", Mode::Async, 19, a_runtime_manager_start},
    {"runtime_manager_status", Mode::Async, 19, a_runtime_manager_status},
    {"runtime_manager_stop", Mode::Async, 19, a_runtime_manager_stop},
    {"runtime_manager_install_update", Mode::Async, 20, a_runtime_manager_install_update},
    {"runtime_manager_sync_local_build", Mode::Async, 20, a_runtime_manager_sync_local_build},
    {"design_api_request", Mode::Async, 21, a_design_api_request},
    {"design_file_duplicate", Mode::Async, 21, a_design_file_duplicate},
    {"design_file_import", Mode::Async, 21, a_design_file_import},
    {"design_file_spec", Mode::Async, 21, a_design_file_spec},
    {"design_file_thumbnail", Mode::Async, 21, a_design_file_thumbnail},
    {"draw_api_request", Mode::Async, 21, a_draw_api_request},
    {"draw_export_save", Mode::Async, 21, a_draw_export_save},
    {"notes_api_get", Mode::Async, 21, a_notes_api_get},
    {"notes_unsplash_search", Mode::Async, 21, a_notes_unsplash_search},
    {"components_status", Mode::Sync, 22, {}},
    {"node_runtime_install", Mode::AsyncNoArgs, 22, {}},
    {"node_runtime_status", Mode::AsyncNoArgs, 22, {}},
    {"skill_choose_local", Mode::AsyncNoArgs, 22, {}},
    {"component_install", Mode::Async, 22, a_component_install},
    {"marketplace_fetch", Mode::Async, 22, a_marketplace_fetch},
    {"plugin_folder_remove", Mode::Async, 22, a_plugin_folder_remove},
    {"plugin_install_github", Mode::Async, 22, a_plugin_install_github},
    {"plugins_folder_list", Mode::Async, 22, a_plugins_folder_list},
    {"plugins_folder_open", Mode::Async, 22, a_plugins_folder_open},
    {"skill_create", Mode::Async, 22, a_skill_create},
    {"skill_install_github", Mode::Async, 22, a_skill_install_github},
    {"skill_install_local", Mode::Async, 22, a_skill_install_local},
    {"skill_installed_sources", Mode::Async, 22, a_skill_installed_sources},
    {"skill_remove", Mode::Async, 22, a_skill_remove},
    {"skills_folder", Mode::Async, 22, a_skills_folder},
    {"skills_list", Mode::Async, 22, a_skills_list},
    {"skills_read", Mode::Async, 22, a_skills_read},
    {"skills_read_file", Mode::Async, 22, a_skills_read_file},
    {"diagnostics_report_logs", Mode::Async, 23, a_diagnostics_report_logs},
    {"diagnostics_save_report", Mode::Async, 23, a_diagnostics_save_report},
    {"telemetry_send", Mode::Async, 23, a_telemetry_send},
    {"dictation_devices", Mode::Sync, 24, {}},
    {"dictation_start", Mode::Sync, 24, a_dictation_start},
    {"dictation_stop", Mode::Sync, 24, {}},
    {"response_notification_settings", Mode::AsyncNoArgs, 24, {}},
    {"response_notification_permission", Mode::Async, 24, a_response_notification_permission},
    {"send_response_notification", Mode::Async, 24, a_send_response_notification},
};

}  // namespace

// Hands out a view of the table, not a copy. kTable has static storage, so the view stays valid
// for as long as the program runs its normal course, and the elements are const, so callers can
// keep pointers to rows but cannot alter them. The length comes from the array itself, so adding a
// row needs no count to be updated.
std::span<const CommandSpec> command_table() { return kTable; }

}  // namespace velquin::commands
