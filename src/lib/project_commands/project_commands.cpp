/*
 * Binds the front end's project command names to the functions that do the work. The handlers here
 * only read named arguments from the call and pass the module's result straight back.
 * register_project_commands is the single entry point and adds the handlers of the test runner,
 * command permits and command running to the same table.
 */
#include "lib/project_commands/project_commands.h"

#include "agent_command_access/agent_command_access.h"
#include "agent_jobs/agent_jobs.h"
#include "project_review/project_review.h"
#include "project_text/project_text.h"
#include "test_runner/test_runner.h"

namespace velquin::project_commands {

namespace {

using commands::Call;

// The argument names are the contract with the page; a renamed key must change on both sides.
void register_review(commands::CommandTable& t) {
  t.on("project_git_refs", [](Call& c) { return project_review::git_refs(c.text("path")); });
  t.on("project_compare_changes", [](Call& c) {
    auto path = c.text("path");
    return project_review::compare_changes(path, c.text("base"));
  });
  t.on("project_compare_file_diff", [](Call& c) {
    return project_review::compare_file_diff(c.text("path"), c.text("base"), c.text("file"));
  });
  t.on("project_compare_file_bytes", [](Call& c) {
    return project_review::compare_file_bytes(c.text("path"), c.text("base"), c.text("file"));
  });
  t.on("project_create_worktree", [](Call& c) { return project_review::create_review_worktree(c.text("path")); });
}

void register_text(commands::CommandTable& t) {
  t.on("project_search", [](Call& c) {
    return project_text::search_project_files(c.text("path"), c.text("query"), c.opt_text("subfolder"));
  });
  t.on("project_edit_file", [](Call& c) {
    // A missing "replaceAll" counts as false, so replacing every occurrence has to be asked for.
    return project_text::edit_project_file_text(c.text("path"), c.text("relative"), c.text("oldText"),
                                                c.text("newText"), c.opt_flag("replaceAll").value_or(false));
  });
}

}  // namespace

// Declared here because the header does not offer it. The definition is in run_command.cpp, and
// its signature and namespace must match for the program to link.
void register_run_command(commands::CommandTable& table);

void register_project_commands(commands::CommandTable& table) {
  register_review(table);
  register_text(table);
  test_runner::register_test_runner_commands(table);
  agent_command_access::register_command_access_commands(table);
  agent_jobs::register_job_permit_commands(table);
  // Registered after the workbench's commands, whose placeholder for this command it replaces.
  register_run_command(table);
}

}  // namespace velquin::project_commands
