/*
 * Checks the client configurations offered for the local MCP bridges (TOML, JSON and a shell line)
 * by letting outside readers consume them. A test lays out fake bridges under the fixture's home
 * folder, steers the lookup with environment variables and asks for the configs. The TOML then
 * goes through Python and the shell line is run by sh, where the fake program prints what reached
 * it. Quoting that loses or changes a character therefore shows as a difference from the values
 * the test set up.
 */
#include "lib/local_mcp/local_mcp_fixture.h"

namespace velquin::local_mcp {
namespace {

// gtest's ASSERT macros work only in functions that return void, so the helpers here, which return
// values, check with EXPECT and carry on after a failure.
class ClientConfigs : public LocalMcpFixture {
 protected:
  // A program that prints its arguments and the environment it was given as JSON.
  fs::path write_printer(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // process.argv.slice(2) drops the node binary and the script path, so args holds only what the
    // command line added.
    EXPECT_TRUE(atomic_write_file(path,
                                  "#!/usr/bin/env node\n"
                                  "process.stdout.write(JSON.stringify({args: process.argv.slice(2), env: process.env}));\n"));
    // The shell line starts this file by its path, and the shebang takes effect only with the
    // execute bit set.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Runs an outside reader on `input` and gives what it printed.
  static std::string run(std::vector<std::string> argv, const std::string& input) {
    testing::TempDir dir;
    EXPECT_TRUE(atomic_write_file(dir / "input", input));
    platform::SpawnSpec spec;
    spec.program = argv[0];
    // argv must hold at least the program. The input's path is added as the last argument, so sh
    // reads its line from a file and not from stdin.
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.args.push_back((dir / "input").string());
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Pipe;
    auto child = platform::spawn_process(spec);
    EXPECT_TRUE(child);
    std::string out;
    char buf[4096];
    // The pipe is drained before the wait: a child with more output than the pipe holds would
    // block in its write while the parent waited for it. A return of 0 is end of file, and -1 ends
    // the loop too.
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    platform::close_child_pipes(*child);
    EXPECT_EQ(platform::wait_child(*child), 0) << out;
    return out;
  }

  static Json toml_read_back(const std::string& toml) {
    // tomllib wants its file opened in binary mode. TOML it cannot parse makes python exit with an
    // error, which the exit check in run reports.
    std::string out = run({"python3", "-c",
                           "import json, sys, tomllib\n"
                           "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))"},
                          toml);
    return parse_json(out).value();
  }

  // The shell line run by sh: what the command received.
  static Json shell_read_back(const std::string& line) { return parse_json(run({"/bin/sh"}, line)).value(); }
};

TEST_F(ClientConfigs, EveryTextReadsBackTheSameCommandRootAndPortWhateverTheNames) {
  // Names a careless writer breaks: quotes of both kinds, a backslash, a newline, blanks, a dollar.
  const std::string tricky = "it's a \"dir\"\\ with $HOME\nand\ttabs";
  // The text holds no slash and no colon: a slash would split the folder name in two, and a colon
  // would split the PATH entry made from it.
  fs::path bin = home_ / tricky;
  write_printer(bin / "velquin-notes-mcp.cmd");
  // The old PATH stays behind the new folder because the printer's shebang looks up node there,
  // and toml_read_back looks up python3.
  testing::ScopedEnv env{{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};
  fs::path root = home_ / ("root " + tricky);
  Json c = local_mcp_client_configs(local_mcp_service_spec("notes").value(), root);
  ASSERT_EQ(c["available"], true) << c.dump();
  std::string command = c["command"];
  EXPECT_EQ(c["args"], Json::array());
  std::string port = std::to_string(notes_ws_.number());
  // The token is a placeholder text. In the shell line it has to be quoted, since a bare < would
  // be read as a redirection.
  Json env_expected = {{"VELQUIN_NOTES_MCP_ROOT", root.string()}, {"WS_PORT", port},
                       {"VELQUIN_ACCESS_TOKEN", "<token from Velquin ID>"}};
  EXPECT_EQ(c["env"], env_expected);

  Json toml = toml_read_back(c["codexToml"]);
  Json server = toml["mcp_servers"]["velquin-notes"];
  EXPECT_EQ(server["command"], command);
  EXPECT_EQ(server["args"], Json::array());
  EXPECT_EQ(server["env"], env_expected);

  Json json = parse_json(c["json"].get<std::string>()).value();
  EXPECT_EQ(json["mcpServers"]["velquin-notes"]["command"], command);
  EXPECT_EQ(json["mcpServers"]["velquin-notes"]["env"], env_expected);
  // Searched in the raw text, so an absent args key fails here, and so does a change in the
  // spacing.
  EXPECT_NE(c["json"].get<std::string>().find("\"args\": []"), std::string::npos);

  Json ran = shell_read_back(c["shell"]);
  EXPECT_EQ(ran["args"], Json::array());
  EXPECT_EQ(ran["env"]["VELQUIN_NOTES_MCP_ROOT"], root.string());
  EXPECT_EQ(ran["env"]["WS_PORT"], port);
  EXPECT_EQ(ran["env"]["VELQUIN_ACCESS_TOKEN"], "<token from Velquin ID>");
}

TEST_F(ClientConfigs, BridgeOfACheckoutRunsThroughItsRunner) {
  fs::path checkout = home_ / "velquin-core" / "draw-backend";
  fs::create_directories(checkout / "mcp" / "dist");
  write_printer(checkout / "mcp" / "dist" / "stdio.mjs");
  testing::ScopedEnv env{{"PATH", "/usr/bin:/bin"}};
  fs::path root = home_ / "Velquin" / "Draw";
  Json c = local_mcp_client_configs(local_mcp_service_spec("draw").value(), root);
  ASSERT_EQ(c["available"], true) << c.dump();
  auto node = shell::resolve_executable("node");
  ASSERT_TRUE(node);
  EXPECT_EQ(c["command"], node->string());
  EXPECT_EQ(c["args"], Json::array({(checkout / "mcp" / "dist" / "stdio.mjs").string()}));
  std::string port = std::to_string(draw_ws_.number());
  // The doubled braces are fmt's escape for single ones. The paths stand between the quotes
  // unescaped, which holds as long as the home folder's own path needs no escaping.
  EXPECT_EQ(c["codexToml"], fmt::format("[mcp_servers.velquin-draw]\ncommand = \"{}\"\nargs = [\"{}\"]\n"
                                        "env = {{ VELQUIN_DRAW_MCP_ROOT = \"{}\", WS_PORT = \"{}\", "
                                        "VELQUIN_ACCESS_TOKEN = \"<token from Velquin ID>\" }}",
                                        node->string(), (checkout / "mcp/dist/stdio.mjs").string(), root.string(), port));
  // The shell line names its variables alphabetically, token first, while the TOML above starts
  // with the root and ends with the token. Comparing whole texts fixes both orders.
  EXPECT_EQ(c["shell"], fmt::format("VELQUIN_ACCESS_TOKEN='<token from Velquin ID>' VELQUIN_DRAW_MCP_ROOT='{}' "
                                    "WS_PORT='{}' '{}' '{}'",
                                    root.string(), port, node->string(), (checkout / "mcp/dist/stdio.mjs").string()));
  Json ran = shell_read_back(c["shell"]);
  EXPECT_EQ(ran["env"]["VELQUIN_DRAW_MCP_ROOT"], root.string());

  // The runtime takes no token: none in any of the texts.
  Json r = local_mcp_client_configs(local_mcp_service_spec("runtime").value(), root);
  // The same call is made before and after the bridge exists, so a failed lookup must not be
  // remembered.
  EXPECT_EQ(r["available"], false);
  fs::create_directories(home_ / "quorvanta-runtime" / "mcp" / "dist");
  write_printer(home_ / "quorvanta-runtime" / "mcp" / "dist" / "stdio.mjs");
  r = local_mcp_client_configs(local_mcp_service_spec("runtime").value(), root);
  ASSERT_EQ(r["available"], true);
  EXPECT_EQ(r.dump().find("VELQUIN_ACCESS_TOKEN"), std::string::npos);
  EXPECT_TRUE(r["shell"].get<std::string>().starts_with("VELQUIN_RUNTIME_MCP_ROOT="));
}

TEST_F(ClientConfigs, MissingBridgeOrRunnerGivesTheMessage) {
  testing::ScopedEnv env{{"PATH", (home_ / "empty").string()}, {"BUN_BINARY", std::nullopt}};
  fs::path checkout = home_ / "velquin-core" / "draw-backend";
  // A source bridge wins over the built one even when bun is missing.
  write_printer(checkout / "packages" / "mcp" / "src" / "stdio.ts");
  write_printer(checkout / "packages" / "mcp" / "dist" / "stdio.mjs");
  // A folder carrying the launcher's name is not a launcher.
  fs::create_directories(home_ / ".local/bin" / "velquin-draw-mcp.cmd");
  Json c = local_mcp_client_configs(local_mcp_service_spec("draw").value(), home_ / "r");
  EXPECT_EQ(c, (Json{{"available", false},
                     {"error", "Не найден stdio bridge Velquin Draw MCP. Установите velquin-draw-mcp или задайте "
                               "VELQUIN_DRAW_MCP_DIR."}}));
  Json d = design_mcp_client_configs(home_ / "r", "7601");
  EXPECT_EQ(d["error"], "Не найден stdio bridge Design MCP. Проверьте velquin-core/design-frontend/editor/packages/mcp/"
                        "src/stdio.ts и bun.");
}

TEST_F(ClientConfigs, DesignServerRunsItsBridgeWithBunAndAnUnquotedPort) {
  fs::path editor = home_ / "editor";
  // This printer plays bun itself. Running the shell line prints bun's arguments, so the bridge
  // path shows up as the single entry of args and stdio.ts only has to exist; it is not executed.
  fs::path bun = write_printer(home_ / "tools" / "bun");
  write_printer(editor / "packages" / "mcp" / "src" / "stdio.ts");
  testing::ScopedEnv env{{"VELQUIN_DESIGN_EDITOR_DIR", editor.string()}, {"BUN_BINARY", bun.string()}};
  fs::path root = home_ / "it's Design";
  Json d = design_mcp_client_configs(root, "7601");
  ASSERT_EQ(d["available"], true) << d.dump();
  EXPECT_EQ(d["command"], bun.string());
  EXPECT_TRUE(d["codexToml"].get<std::string>().ends_with(", WS_PORT = \"7601\" }"));
  EXPECT_EQ(d["shell"], fmt::format("VELQUIN_DESIGN_MCP_ROOT={} WS_PORT=7601 {} {}", shell_quote(root.string()),
                                    shell_quote(bun.string()),
                                    shell_quote((editor / "packages/mcp/src/stdio.ts").string())));
  Json ran = shell_read_back(d["shell"]);
  EXPECT_EQ(ran["env"]["VELQUIN_DESIGN_MCP_ROOT"], root.string());
  EXPECT_EQ(ran["args"], Json::array({(editor / "packages/mcp/src/stdio.ts").string()}));
  Json toml = toml_read_back(d["codexToml"]);
  EXPECT_EQ(toml["mcp_servers"]["velquin-design"]["env"]["VELQUIN_DESIGN_MCP_ROOT"], root.string());
}

}  // namespace
}  // namespace velquin::local_mcp
