#include "extensions/fixture.h"

namespace velquin::testing {
namespace {

struct ExtCommands : GitHubFixture {
  FakeShell shell;
  commands::CommandTable table;
  ExtCommands() { extensions::register_extensions_commands(table); }
  Answer call(std::string name, Json args) {
    auto pending = make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  }
};

TEST_F(ExtCommands, SkillCommandsAnswerRecordsAndPlainTexts) {
  auto created = call("skill_create", {{"name", "Notes"}, {"description", "d"}, {"body", "b"}, {"scope", "personal"}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_EQ(created.value["commit"], nullptr);
  auto list = call("skills_list", {{"projectPath", nullptr}});
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value, Json::parse(R"([{"id":"personal:notes","name":"Notes","description":"d","scope":"personal","kind":"skill"}])"));
  // Reading answers with the file's exact text, not with a record.
  EXPECT_EQ(call("skills_read", {{"id", "personal:notes"}}).value, *read_file(personal_skills() / "notes/SKILL.md"));
  auto bad = call("skills_list", {{"projectPath", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().find("projectPath") != std::string::npos) << bad.value;
  // A null replace counts as not given, so the existing folder is refused.
  auto dup = call("skill_create", {{"name", "Notes"}, {"description", "d"}, {"body", "b"}, {"scope", "personal"}, {"replace", nullptr}});
  EXPECT_EQ(dup.value, "Навык «notes» уже установлен");
  EXPECT_EQ(call("skill_remove", {{"id", "personal:notes"}}).value, nullptr);
  EXPECT_EQ(call("skill_installed_sources", Json::object()).value, Json::array());
}

TEST_F(ExtCommands, PluginInstallFromGitHub) {
  // The top folder of the archive ends in 40 hex digits, as in an archive of a commit.
  const std::string top = "acme-kit-0123456789abcdef0123456789abcdef01234567/";
  github.archive("acme/kit/HEAD", make_archive({{top, "", ""},
                                               {top + "skills/lint/SKILL.md", skill_md("Lint", "lints"), ""},
                                               {top + "agents/a.md", "", ""},
                                               {top + "docs/big.txt", "not part of the assembled plugin", ""}}));
  // A spec may be an object or an array of its fields in order. One element is too few and six are
  // too many, while the two-element form below is accepted, so the last three fields are optional.
  // An explicit null for skills is still refused.
  const std::pair<Json, std::string> bad_specs[] = {
      {"text", "Неверное описание плагина: invalid type: string \"text\", expected struct InstallSpec"},
      {Json::object(), "Неверное описание плагина: missing field `source`"},
      {{{"source", "acme/kit"}}, "Неверное описание плагина: missing field `name`"},
      {Json::array({"acme/kit"}), "Неверное описание плагина: invalid length 1, expected struct InstallSpec with 5 elements"},
      {Json::array({"a", "b", nullptr, Json::array(), nullptr, 6}),
       "Неверное описание плагина: invalid length 6, expected fewer elements in array"},
      {{{"source", "acme/kit"}, {"name", "Kit"}, {"skills", nullptr}},
       "Неверное описание плагина: invalid type: null, expected a sequence"},
  };
  for (const auto& [spec, text] : bad_specs) {
    SCOPED_TRACE(spec.dump());
    EXPECT_EQ(call("plugin_install_github", {{"spec", spec}, {"scope", "personal"}}).value, text);
  }

  auto whole = call("plugin_install_github", {{"spec", Json::array({"acme/kit", "Kit"})}, {"scope", "personal"}});
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_EQ(whole.value["id"], "personal:kit");
  EXPECT_EQ(whole.value["skills"][0]["name"], "Lint");
  // Agents are not installed but counted, and the count is reported instead of failing the
  // install, since the lint skill remains.
  EXPECT_EQ(whole.value["ignored"], Json({"агенты: 1"}));
  EXPECT_EQ(whole.value["source"], "acme/kit");
  EXPECT_EQ(call("plugin_install_github", {{"spec", Json::array({"acme/kit", "Kit"})}, {"scope", "personal"}}).value,
            "Плагин «kit» уже установлен");

  // Naming skills assembles a plugin from just those folders; the unknown key extra is ignored.
  Json spec{{"source", "acme/kit"}, {"name", "Lint Pack"}, {"skills", {"skills/lint"}}, {"marketplace", "acme/market"}, {"extra", 1}};
  auto assembled = call("plugin_install_github", {{"spec", spec}, {"scope", "personal"}});
  ASSERT_TRUE(assembled.ok) << assembled.value;
  fs::path dir = personal_plugins() / "lint-pack";
  // docs stays behind, and the manifest is generated from the name because the archive has none.
  EXPECT_FALSE(fs::exists(dir / "docs"));
  EXPECT_EQ(*read_file(dir / ".claude-plugin/plugin.json"), "{\n  \"name\": \"Lint Pack\"\n}");
  EXPECT_EQ(assembled.value["marketplace"], "acme/market");
  // A skill path may not climb out of the unpacked source.
  spec["skills"] = {"../x"};
  spec["name"] = "Other";
  EXPECT_EQ(call("plugin_install_github", {{"spec", spec}, {"scope", "personal"}}).value,
            "Путь навыка «../x» выходит за пределы источника");

  github.archive("acme/agents/HEAD", make_archive({{top, "", ""}, {top + "agents/a.md", "", ""}}));
  EXPECT_EQ(call("plugin_install_github", {{"spec", Json::array({"acme/agents", "Agents"})}, {"scope", "personal"}}).value,
            "В плагине нет навыков, команд и MCP-серверов — только агенты: 1; Velquin их пока не выполняет");
  expect_no_leftovers();

  auto list = call("plugins_folder_list", Json::object());
  // These are kit and lint-pack: the refused installs left no folder to list.
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(call("plugin_folder_remove", {{"id", "personal:kit"}}).value, nullptr);
  EXPECT_EQ(call("plugins_folder_open", {{"scope", "project"}}).value, "Для плагина проекта нужно открыть проект");
  // Opening a project's plugin folder also creates it when it is absent.
  auto opened = call("plugins_folder_open", {{"scope", "project"}, {"projectPath", project.string()}});
  EXPECT_EQ(opened.value, (project / ".agents/plugins").string());
  EXPECT_TRUE(fs::is_directory(project / ".agents/plugins"));
}

TEST_F(ExtCommands, MarketplaceCatalogue) {
  // With its two quotes the huge catalogue is 8388607 + 2 = 8388609 bytes, one more than 8 MiB, so
  // it is refused for its size although it is valid JSON.
  github.control({{"catalogs", {{"acme/market", "[1, {\"x\": true}]"}, {"acme/broken", "{"},
                                {"acme/huge", "\"" + std::string(8388607, 'a') + "\""}}}});
  EXPECT_EQ(call("marketplace_fetch", {{"repo", "acme/market"}}).value, Json::parse("[1, {\"x\": true}]"));
  // Unlike an install, the catalogue takes no branch or path in the reference.
  EXPECT_EQ(call("marketplace_fetch", {{"repo", "acme/market/tree/main"}}).value, "Нужен вид owner/repo");
  EXPECT_EQ(call("marketplace_fetch", {{"repo", "acme/none"}}).value, "GitHub ответил ошибкой HTTP 404");
  EXPECT_TRUE(call("marketplace_fetch", {{"repo", "acme/broken"}}).value.get<std::string>().starts_with(
      "Каталог маркетплейса не читается: "));
  EXPECT_EQ(call("marketplace_fetch", {{"repo", "acme/huge"}}).value, "Каталог маркетплейса слишком большой");
}

}  // namespace
}  // namespace velquin::testing
