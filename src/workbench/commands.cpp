/*
 * Binds command names to workbench functions through one shared CommandTable. A handler pulls its
 * arguments out of the Call by key, passes them on in the order the target function expects, and
 * returns that function's Result, so failures reach the caller of the command unchanged. The
 * handlers capture nothing: whatever they need beyond the arguments comes from c.shell() or
 * c.caller(). register_workbench_commands is the single entry point and runs the per-area register
 * functions in turn.
 */
#include "filesystem/filesystem.h"
#include "workbench/workbench.h"

namespace velquin::workbench {

namespace {

using commands::Call;

// The cast keeps the low 16 bits, so values up to 65535 pass through unchanged.
std::uint16_t u16(Call& c, std::string_view key) { return static_cast<std::uint16_t>(c.u64(key)); }

void register_confinement(commands::CommandTable& t) {
  t.on("filesystem_make_dir", [](Call& c) { return filesystem::make_folder_checked(c.caller(), c.text("path")); });
  // Asking for this folder also creates it when missing, since default_projects_dir makes the
  // directory before returning its path.
  t.on("documents_folder", [](Call&) -> Result<Json> { return Json(VQ_TRY(default_projects_dir())); });
}

void register_git(commands::CommandTable& t) {
  t.on("project_git_status", [](Call& c) { return read_git_status(c.text("path")); });
  // An absent limit is passed on as absent, so read_git_log decides what that means.
  t.on("project_git_log", [](Call& c) { return read_git_log(c.text("path"), c.opt_u64("limit")); });
  t.on("project_changes", [](Call& c) { return workbench_changes(c.text("path")); });
  t.on("project_file_diff", [](Call& c) { return workbench_file_diff(c.text("path"), c.text("file")); });
  t.on("project_apply_hunk", [](Call& c) {
    return workbench_apply_hunk(c.text("path"), c.text("file"), c.text("hunk"), c.text("action"));
  });
  t.on("project_stage_file", [](Call& c) { return workbench_stage_file(c.text("path"), c.text("file"), c.flag("staged")); });
  t.on("project_revert_file", [](Call& c) { return workbench_revert_file(c.text("path"), c.text("file")); });
  t.on("project_git_init", [](Call& c) { return workbench_git_init(c.text("path")); });
}

void register_files(commands::CommandTable& t) {
  t.on("project_read_file", [](Call& c) {
    // Leaving out both startLine and lineCount selects the whole-text answer; giving either one
    // selects the numbered line window.
    return workbench_read_file(c.text("path"), c.text("relative"), c.opt_u64("startLine"), c.opt_u64("lineCount"));
  });
  t.on("project_read_bytes", [](Call& c) { return workbench_read_bytes(c.text("path"), c.text("relative")); });
  t.on("project_list_dir", [](Call& c) { return workbench_list_dir(c.text("path"), c.text("relative")); });
  t.on("project_make_dir", [](Call& c) { return workbench_make_dir(c.text("path"), c.text("relative")); });
  t.on("project_write_file", [](Call& c) {
    return workbench_write_file(c.text("path"), c.text("relative"), c.text("contents"), c.opt_text("mode"),
                                c.opt_text("expectedSha256"));
  });
  t.on("project_write_bytes", [](Call& c) {
    return workbench_write_bytes(c.text("path"), c.text("relative"), c.text("base64"));
  });
}

void register_project(commands::CommandTable& t) {
  t.on("project_instructions_read", [](Call& c) { return read_agents_md(c.text("path")); });
  t.on("project_reveal", [](Call& c) { return project_reveal(c.shell(), c.text("path")); });
  t.on("project_choose_folder", [](Call& c) { return project_choose_folder(c.shell(), c.caller(), c.opt_text("title")); });
  // The value of a successful open is dropped and true is returned in its place; VQ_TRY returns
  // early with the error otherwise. The explicit return type lets both exits share one Result.
  t.on("project_open_file", [](Call& c) -> Result<Json> {
    VQ_TRY(open_project_file(c.shell(), c.text("path"), c.text("relative")));
    return Json(true);
  });
}

void register_terminal(commands::CommandTable& t) {
  t.on("terminal_open", [](Call& c) {
    return terminal_open(c.shell(), c.text("id"), c.text("cwd"), u16(c, "cols"), u16(c, "rows"));
  });
  t.on("terminal_write", [](Call& c) { return terminal_write(c.text("id"), c.text("data")); });
  t.on("terminal_resize", [](Call& c) { return terminal_resize(c.text("id"), u16(c, "cols"), u16(c, "rows")); });
  // The result of terminal_close is wrapped in Json, so the lambda needs its return type spelled
  // out to yield a Result like its neighbours.
  t.on("terminal_close", [](Call& c) -> Result<Json> { return Json(terminal_close(c.text("id"))); });
}

}  // namespace

void register_workbench_commands(commands::CommandTable& table) {
  register_confinement(table);
  register_git(table);
  register_files(table);
  register_project(table);
  register_terminal(table);
}

}  // namespace velquin::workbench
