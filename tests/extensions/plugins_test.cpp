/*
 * Checks plugin discovery, manifest parsing, path resolution, MCP server extraction, description,
 * listing and removal. The fixture-based tests build small folder trees, call the extensions
 * functions on them and compare whole JSON values or exact Russian error texts, so rewording a
 * message breaks them. The placeholder test works on strings alone. Steps inside a test share one
 * tree, so later expectations depend on what earlier lines wrote.
 */
#include "extensions/fixture.h"

namespace velquin::testing {
namespace {

using namespace extensions;

using PluginsTest = ExtFixture;

// A folder counts as a plugin once it holds plugin.json, a skills folder or .mcp.json; commands
// alone are not enough. Loose files and dot folders are passed over, while a symlink to a
// qualifying directory is accepted under the link's own name.
TEST_F(PluginsTest, RootsFindPluginFoldersInOrder) {
  fs::path root = personal_plugins();
  put(root / "notes.txt", "");
  put(root / ".install-x1/plugin.json", "{}");
  put(root / "only-commands/commands/a.md", "");
  put(root / "b/plugin.json", "{}");
  fs::create_directories(root / "A/skills");
  put(tmp / "target/.mcp.json", "{}");
  fs::create_directory_symlink(tmp / "target", root / "c");
  std::vector<std::string> names;
  for (const auto& p : plugin_roots(std::nullopt)) names.push_back(p.name + "@" + p.scope);
  EXPECT_EQ(names, (std::vector<std::string>{"A@personal", "b@personal", "c@personal"}));

  // Scope names are case-sensitive. A blank project counts as no project, and a real path is
  // trimmed before the plugin folder is appended.
  EXPECT_EQ(plugin_scope_root("Personal", std::nullopt).error().message, "Неизвестная область плагина");
  EXPECT_EQ(plugin_scope_root("project", " ").error().message, "Для плагина проекта нужно открыть проект");
  EXPECT_EQ(plugin_scope_root("project", " " + project.string()).value(), project / ".agents/plugins");
}

TEST_F(PluginsTest, ManifestKindsAndSkillFolders) {
  fs::path p = personal_plugins() / "kit";
  // Valid JSON that is an array is no manifest, so the lookup moves on to the plain plugin.json
  // and the kind becomes "plain".
  put(p / ".claude-plugin/plugin.json", "[1]");
  // Of five entries two survive: 5 is not a string, "../x" climbs out, and "skills/one", which
  // itself holds a SKILL.md, adds no root beyond "skills".
  put(p / "plugin.json", R"({"skills": ["extra", 5, "../x", "./skills", "skills/one"]})");
  fs::create_directories(p / "extra");
  put(p / "skills/one/SKILL.md", skill_md("one", "d"));
  auto [manifest, kind] = plugin_manifest_kind(p);
  EXPECT_EQ(kind, "plain");
  auto dirs = plugin_manifest_skills(p, manifest);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], p / "extra");
  EXPECT_EQ(dirs[1].lexically_normal(), (p / "skills").lexically_normal());
  EXPECT_EQ(plugin_manifest_kind(tmp.path()).second, "folder");
}

TEST_F(PluginsTest, PathHelpersStayInsideThePlugin) {
  fs::path p = tmp / "plug";
  fs::create_directories(p / "skills/x");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", p / "out");
  fs::create_directory_symlink(p / "skills", p / "in");
  // A ".." component is refused even where the path would land back inside, as in
  // "skills/../skills", and so is an absolute path into the plugin. Links are judged by their
  // target: "in/x" passes because it ends in skills/x, "out" fails because it ends outside the
  // plugin.
  const std::pair<std::string, bool> cases[] = {
      {"  skills/x ", true}, {"", false},       {"   ", false},       {"../other", false}, {"skills/../skills", false},
      {"a\\..\\b", false},   {"./skills", true}, {"missing", false},   {"out", false},      {"in/x", true},
      {".", true},           {(p / "skills").string(), false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_plugin_path(p, text).has_value(), ok);
  }

  put(tmp / "null.json", "null");
  put(tmp / "bom.json", "\xEF\xBB\xBF{}");
  put(tmp / "two.json", "{} {}");
  // The two quotes bring this file to 262145 bytes, one over the 262144 limit.
  put(tmp / "big.json", "\"" + std::string(262143, 'a') + "\"");
  // Nesting is bounded too: 128 levels parse and 129 do not.
  put(tmp / "deep.json", std::string(129, '[') + std::string(129, ']'));
  put(tmp / "ok-deep.json", std::string(128, '[') + std::string(128, ']'));
  // A literal null is a successful read, distinct from the failure result checked below.
  EXPECT_EQ(read_json_file(tmp / "null.json"), Json(nullptr));
  for (const char* bad : {"bom.json", "two.json", "big.json", "deep.json", "missing.json", "plug"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_json_file(tmp / bad));
  }
  EXPECT_TRUE(read_json_file(tmp / "ok-deep.json"));
}

TEST(PluginRootVars, ReplacesRootsAndCollectsNeeds) {
  struct Case {
    std::string in, out;
    std::vector<std::string> needs;
  };
  // A placeholder ends at the first closing brace and its default is not expanded again. In
  // "${X:-${CLAUDE_PLUGIN_ROOT}}" the default is "${CLAUDE_PLUGIN_ROOT", and the leftover brace
  // follows it, giving "${CLAUDE_PLUGIN_ROOT}". Root variables ignore their default. Other names
  // without a default stay in the text and are recorded in needs once, however often they repeat.
  const Case cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/server.js", "/p/server.js", {}},
      {"${PLUGIN_ROOT:-x}", "/p", {}},
      {"${PORT:-80}", "80", {}},
      {"${DATA_DIR} ${DATA_DIR}", "${DATA_DIR} ${DATA_DIR}", {"DATA_DIR"}},
      {"${claude_plugin_root}", "${claude_plugin_root}", {"claude_plugin_root"}},
      {"${OPEN", "${OPEN", {}},
      {"$CLAUDE_PLUGIN_ROOT", "$CLAUDE_PLUGIN_ROOT", {}},
      {"${}", "${}", {""}},
      {"${X:-${CLAUDE_PLUGIN_ROOT}}", "${CLAUDE_PLUGIN_ROOT}", {}},
      {"${A:-${B}}", "${B}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> needs;
    EXPECT_EQ(plugin_root_vars(c.in, "/p", needs), c.out);
    EXPECT_EQ(needs, c.needs);
  }
}

TEST_F(PluginsTest, McpServersFromManifestOrFile) {
  fs::path p = tmp / "plug";
  put(p / ".mcp.json", R"({"mcpServers": {
    "zeta": {"command": "${CLAUDE_PLUGIN_ROOT}/bin", "args": "one", "env": {"A": "${HOME}", "B": 5}},
    "alpha": {"url": "https://x/${TOKEN}", "type": "sse", "headers": {"H": "v", "N": 1}},
    "both": {"url": "u", "command": "c", "transport": "sse"},
    "none": {"name": "nothing"},
    "skip": 5}})");
  // The empty manifest has no mcpServers key, so .mcp.json is read. Results come ordered by name,
  // and "skip" is dropped because its value is not an object.
  auto servers = plugin_mcp_servers(p, "/root", Json::object());
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0], Json::parse(R"({"name":"alpha","transport":"http","url":"https://x/${TOKEN}","headers":{"H":"v"},
    "unsupported":"Сервер на устаревшем транспорте SSE — Velquin подключается по Streamable HTTP.","needs":["TOKEN"]})"));
  // With both url and command present, url wins. SSE is recognised under "transport" as well as
  // "type", and the entry is kept with a reason instead of being left out.
  EXPECT_EQ(servers[1], Json::parse(R"({"name":"both","transport":"http","url":"u","unsupported":"Сервер на устаревшем транспорте SSE — Velquin подключается по Streamable HTTP.","needs":[]})"));
  EXPECT_EQ(servers[2], Json::parse(R"({"name":"none","unsupported":"Нет ни command, ни url","needs":[]})"));
  // A lone string in args becomes a one-element list, and the numeric env value is dropped.
  // ${HOME} stays unexpanded and is reported in needs.
  EXPECT_EQ(servers[3], Json::parse(R"({"name":"zeta","transport":"stdio","command":"/root/bin","args":["one"],
    "env":{"A":"${HOME}"},"cwd":"/root","needs":["HOME"]})"));
  // An object in the manifest, even an empty one, stands in for the file.
  EXPECT_EQ(plugin_mcp_servers(p, "/root", Json{{"mcpServers", Json::object()}}).size(), 0u);
}

TEST_F(PluginsTest, DescriptionOfAFolder) {
  fs::path p = personal_plugins() / "kit";
  fs::create_directories(p);
  // Even an empty folder yields the full set of keys, with null or empty values.
  Json bare = describe_plugin("personal", "kit", p);
  EXPECT_EQ(bare, Json({{"author", nullptr}, {"commands", Json::array()}, {"description", ""}, {"folder", "kit"},
                        {"format", "folder"}, {"homepage", nullptr}, {"id", "personal:kit"}, {"ignored", Json::array()},
                        {"marketplace", nullptr}, {"mcpServers", Json::array()}, {"name", "kit"},
                        {"path", fs::canonical(p).string()}, {"scope", "personal"}, {"skillScope", "plugin.kit"},
                        {"skills", Json::array()}, {"source", nullptr}, {"version", nullptr}}));

  put(p / ".claude-plugin/plugin.json", R"({"displayName": 5, "name": "Kit", "author": {"name": "Ann"}, "version": "1.0", "lspServers": {}})");
  put(p / ".lsp.json", "{}");
  // Only a.md and B.md are counted: the others are hidden, end in upper-case MD or have no
  // extension. That gives "агенты: 2" below.
  for (const char* f : {"a.md", "B.md", ".x.md", "c.MD", "md"}) put(p / "agents" / f, "");
  fs::create_directories(p / "hooks");
  put(p / "skills/b/SKILL.md", skill_md("Bee", "bees"));
  put(p / "skills/a/SKILL.md", "no front matter");
  put(p / "skills/.hidden/SKILL.md", skill_md("h", "h"));
  fs::create_directories(p / "skills/nofile");
  put(p / "commands/z.md", "");
  put(p / "commands/a.md", "---\nname: Deploy it\ndescription: Ship the build\n---\n");
  put(p / ".velquin-source.json", R"({"source": 7})");
  Json info = describe_plugin("project", "kit", p);
  EXPECT_EQ(info["format"], "claude");
  // The numeric displayName is unusable, and the fallback is the folder name, not the manifest's
  // "Kit".
  EXPECT_EQ(info["name"], "kit");
  EXPECT_EQ(info["author"], "Ann");
  EXPECT_EQ(info["version"], "1.0");
  EXPECT_EQ(info["id"], "project:kit");
  EXPECT_EQ(info["skillScope"], "project-plugin.kit");
  EXPECT_EQ(info["ignored"], Json({"агенты: 2", "хуки", "LSP-серверы"}));
  EXPECT_EQ(info["skills"], Json::parse(R"([{"folder":"a","name":"a","description":""},{"folder":"b","name":"Bee","description":"bees"}])"));
  // Here a command is named by its file stem; front matter supplies only the description, so
  // "Deploy it" does not appear.
  EXPECT_EQ(info["commands"], Json::parse(R"([{"folder":"a","name":"a","description":"Ship the build"},{"folder":"z","name":"z","description":""}])"));
  EXPECT_EQ(info["source"], 7);
  EXPECT_EQ(info["marketplace"], nullptr);
}

TEST_F(PluginsTest, ListingAndRemoval) {
  fs::create_directories(project / ".agents/plugins/kit/skills");
  fs::create_directories(personal_plugins() / "kit/skills");
  fs::create_directories(personal_plugins() / "solo/skills");
  // The project's kit hides the personal one of the same folder name, leaving two entries out of
  // three folders.
  Json list = list_plugins(project.string());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "project:kit");
  EXPECT_EQ(list[1]["id"], "personal:solo");

  fs::create_directories(tmp / "elsewhere/skills");
  fs::create_directory_symlink(tmp / "elsewhere", personal_plugins() / "linked");
  put(personal_plugins() / "file.txt", "");
  // The id is split at its first colon, so "personal:kit:extra" yields the name "kit:extra", which
  // is refused for its colon. "project:kit" exists on disk but cannot be reached without a
  // project.
  const std::pair<std::string, std::string> refusals[] = {
      {"kit", "Неверный идентификатор плагина"},   {"personal:", "Неверное имя плагина"},
      {"personal:.hidden", "Неверное имя плагина"}, {"personal:a/b", "Неверное имя плагина"},
      {"personal:a\\b", "Неверное имя плагина"},   {"personal:kit:extra", "Неверное имя плагина"},
      {"Personal:kit", "Неизвестная область плагина"}, {"project:kit", "Для плагина проекта нужно открыть проект"},
      {"personal:nothing", "Плагин не найден"},
  };
  for (const auto& [id, text] : refusals) {
    SCOPED_TRACE(id);
    EXPECT_EQ(remove_plugin(id, std::nullopt).error().message, text);
  }
  // Removing a link takes away the link itself; the directory it points to must survive.
  ASSERT_TRUE(remove_plugin("personal:linked", std::nullopt));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/skills"));
  ASSERT_TRUE(remove_plugin("personal:file.txt", std::nullopt));
  ASSERT_TRUE(remove_plugin("personal:kit", std::nullopt));
  EXPECT_FALSE(fs::exists(personal_plugins() / "kit"));
  // The link, the plain file and the kit folder were each moved to the trash, hence three entries.
  EXPECT_EQ(count_entries(trash()), 3u);
}

}  // namespace
}  // namespace velquin::testing
