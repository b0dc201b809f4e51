/*
 * Binds the skill and plugin command names to the functions that do the work. A handler takes its
 * arguments from the Call, passes them on and returns JSON or the error it was given. The handlers
 * capture nothing, so whatever lasts between calls lives in the functions behind them.
 */
#include "extensions/ext_internal.h"
#include "lib/shell/shell.h"

namespace velquin::extensions {

namespace {

using commands::Call;

// Success carries no data and becomes JSON null; the error passes through unchanged.
Result<Json> as_json(Status st) {
  if (!st) return std::unexpected(st.error());
  return Json(nullptr);
}

Result<Json> as_json(Result<SkillRecord> r) {
  if (!r) return std::unexpected(r.error());
  return skill_record_json(*r);
}

void register_skill_browsing(commands::CommandTable& t) {
  t.on("skills_list", [](Call& c) -> Result<Json> {
    Json out = Json::array();
    for (const auto& e : list_skills(c.opt_text("projectPath"))) out.push_back(serialize_skill_list_entry(e));
    return out;
  });
  // The return type is spelled out because the handler yields both a Json value and, through
  // VQ_TRY, an error; deduction would need a single type.
  t.on("skills_read", [](Call& c) -> Result<Json> { return Json(VQ_TRY(read_skill(c.text("id"), c.opt_text("projectPath")))); });
  t.on("skills_folder", [](Call& c) { return list_skill_files(c.text("id"), c.opt_text("projectPath")); });
  t.on("skills_read_file", [](Call& c) { return read_skill_file(c.text("id"), c.text("path"), c.opt_text("projectPath")); });
}

void register_skill_changes(commands::CommandTable& t) {
  t.on("skill_installed_sources", [](Call& c) -> Result<Json> { return list_installed_skill_sources(c.opt_text("projectPath")); });
  t.on("skill_remove", [](Call& c) { return as_json(remove_skill(c.text("id"), c.opt_text("projectPath"))); });
  // A missing "replace" counts as false, so replacing has to be asked for; the other install and
  // create commands follow the same rule.
  t.on("skill_install_github", [](Call& c) {
    return as_json(install_skill_github(c.text("source"), c.text("scope"), c.opt_text("projectPath"),
                                        c.opt_flag("replace").value_or(false)));
  });
  // Only picks a path and returns its text; installing takes a separate skill_install_local call
  // with that path. The dialog starts in the home folder, offers md, zip and skill files, and is
  // given the label of the calling window.
  t.on("skill_choose_local", [](Call& c) -> Result<Json> {
    platform::ChooserRequest request{platform::ChooserKind::OpenFile, "Выберите SKILL.md или архив навыка",
                                     shell::home_dir(), {{"Навык", {"md", "zip", "skill"}}}, c.caller().window_label};
    return Json(VQ_TRY(platform::choose_path_text(c.shell(), request)));
  });
  t.on("skill_install_local", [](Call& c) {
    return as_json(install_skill_local(c.text("path"), c.text("scope"), c.opt_text("projectPath"),
                                       c.opt_flag("replace").value_or(false)));
  });
  t.on("skill_create", [](Call& c) {
    return as_json(create_skill(c.text("name"), c.text("description"), c.text("body"), c.text("scope"),
                                c.opt_text("projectPath"), c.opt_flag("replace").value_or(false)));
  });
}

void register_plugin_commands(commands::CommandTable& t) {
  t.on("plugins_folder_list", [](Call& c) -> Result<Json> { return list_plugins(c.opt_text("projectPath")); });
  t.on("plugins_folder_open", [](Call& c) -> Result<Json> {
    // A scope that does not resolve returns its error here, before a folder is opened.
    fs::path root = VQ_TRY(plugin_scope_root(c.text("scope"), c.opt_text("projectPath")));
    return Json(VQ_TRY(shell::open_folder(c.shell(), root)));
  });
  t.on("plugin_folder_remove", [](Call& c) { return as_json(remove_plugin(c.text("id"), c.opt_text("projectPath"))); });
  t.on("marketplace_fetch", [](Call& c) { return fetch_marketplace_catalog(c.text("repo")); });
  t.on("plugin_install_github", [](Call& c) -> Result<Json> {
    // Parsed by hand instead of with VQ_TRY, so that the reader's technical text gets a readable
    // prefix. Nothing is installed from a spec that does not parse.
    auto spec = read_install_spec(c.json("spec"));
    if (!spec) return fail("Неверное описание плагина: " + spec.error().message);
    return install_plugin(*spec, c.text("scope"), c.opt_text("projectPath"), c.opt_flag("replace").value_or(false));
  });
}

}  // namespace

// The groups register different names, so their order does not matter.
void register_extensions_commands(commands::CommandTable& table) {
  register_skill_browsing(table);
  register_skill_changes(table);
  register_plugin_commands(table);
}

}  // namespace velquin::extensions
