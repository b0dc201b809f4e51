/*
 * Works out how to start an MCP stdio bridge and words that as JSON, as TOML and as a shell line.
 * An installed launcher is preferred; failing that, a bridge script from the source tree is paired
 * with the program that runs it. Command, arguments and environment are gathered in one
 * ConfigParts, from which every text is made, so they agree with each other. When nothing can be
 * started, the answer carries available = false and a message instead.
 */
#include <cstdlib>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

// Stands where the user's token belongs; these texts do not carry a real one.
constexpr std::string_view kTokenPlaceholder = "<token from Velquin ID>";

struct Launch {
  std::string command;
  std::vector<std::string> args;
};

struct ConfigParts {
  std::string server;
  Launch launch;
  std::vector<std::pair<std::string, std::string>> env;  // in the order the texts list them
  // Affects WS_PORT in the shell line alone: true gives WS_PORT='1234', false gives WS_PORT=1234.
  bool quote_port_in_shell = true;
};

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// Launcher folders. The working folder is left out, also through an empty or relative PATH
// entry: what lies in a project must not be offered as a command to run.
std::optional<fs::path> find_launcher(std::string_view file) {
  // These fixed folders come before PATH, so a launcher there wins over one of the same name
  // elsewhere.
  std::vector<fs::path> dirs = {shell::home_dir() / ".local/bin", "/opt/homebrew/bin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH"))
    for (const auto& entry : shell::split_search_path(path))
      if (fs::path(entry).is_absolute()) dirs.emplace_back(entry);
  for (const auto& dir : dirs)
    if (fs::path c = dir / std::string(file); regular_file(c)) return c;
  return std::nullopt;
}

// The first bridge file that exists decides. If its runner is missing the search ends with nullopt
// and does not try the later candidates.
std::optional<Launch> bridge_launch(const std::vector<fs::path>& bridges) {
  for (const auto& bridge : bridges) {
    if (!regular_file(bridge)) continue;
    auto runner = bridge.extension() == ".ts" ? find_bun_binary() : shell::resolve_executable("node");
    if (!runner) return std::nullopt;
    return Launch{path_text(*runner), {path_text(bridge)}};
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string codex_toml(const ConfigParts& p) {
  std::vector<std::string> args, env;
  for (const auto& a : p.launch.args) args.push_back(toml_quote(a));
  for (const auto& [k, v] : p.env) env.push_back(k + " = " + toml_quote(v));
  // The doubled braces are fmt's escape for the single ones of the inline table. The server name
  // goes in unquoted, so it must be a valid bare TOML key.
  return fmt::format("[mcp_servers.{}]\ncommand = {}\nargs = [{}]\nenv = {{ {} }}", p.server,
                     toml_quote(p.launch.command), joined(args, ", "), joined(env, ", "));
}

std::string json_document(const ConfigParts& p) {
  // Json objects sort their keys, so here the variables may come in another order than in the TOML
  // and shell texts.
  Json env = Json::object();
  for (const auto& [k, v] : p.env) env[k] = v;
  Json server = {{"command", p.launch.command}, {"args", p.launch.args}, {"env", env}};
  Json doc = {{"mcpServers", {{p.server, server}}}};
  try {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // one would throw.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The token placeholder leads the line; the root and the port follow, then the command.
std::string shell_line(const ConfigParts& p) {
  std::vector<std::string> words;
  // Two passes over the same list: the first takes only the token, the second the rest in their
  // given order. Without a token the first adds nothing.
  for (bool placeholder_turn : {true, false})
    for (const auto& [k, v] : p.env) {
      if ((k == "VELQUIN_ACCESS_TOKEN") != placeholder_turn) continue;
      bool bare = k == "WS_PORT" && !p.quote_port_in_shell;
      words.push_back(k + "=" + (bare ? v : shell_quote(v)));
    }
  words.push_back(shell_quote(p.launch.command));
  for (const auto& a : p.launch.args) words.push_back(shell_quote(a));
  return joined(words, " ");
}

Json available_configs(const ConfigParts& p) {
  Json env = Json::object();
  for (const auto& [k, v] : p.env) env[k] = v;
  return {{"available", true},          {"command", p.launch.command}, {"args", p.launch.args},
          {"env", env},                 {"json", json_document(p)},    {"codexToml", codex_toml(p)},
          {"shell", shell_line(p)}};
}

Json unavailable(std::string message) { return {{"available", false}, {"error", std::move(message)}}; }

}  // namespace

// Control characters are escaped too: a raw line feed in a path would end the TOML string.
std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Nothing is special inside single quotes except the quote itself, so that one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Json local_mcp_client_configs(const LocalMcpServiceSpec& spec, const fs::path& root) {
  ConfigParts p;
  p.server = "velquin-" + spec.id;
  if (auto launcher = find_launcher(spec.stdio_command + ".cmd")) {
    p.launch = Launch{path_text(*launcher), {}};
  } else {
    fs::path s = local_mcp_source_dir(spec);
    // Order is preference: the TypeScript sources, run by bun, come before the built .mjs files,
    // run by node.
    auto bridge = bridge_launch({s / "packages/mcp/src/stdio.ts", s / "mcp/src/stdio.ts",
                                 s / "packages/mcp/dist/stdio.mjs", s / "mcp/dist/stdio.mjs"});
    if (!bridge)
      return unavailable(fmt::format("Не найден stdio bridge {} MCP. Установите {} или задайте {}.", spec.display_name,
                                     spec.stdio_command, spec.source_dir_env));
    p.launch = std::move(*bridge);
  }
  p.env = {{spec.env_prefix + "_ROOT", path_text(root)}, {"WS_PORT", spec.ws_port}};
  // Only services that take a token get this variable, and it holds the placeholder.
  if (spec.token_env) p.env.emplace_back("VELQUIN_ACCESS_TOKEN", std::string(kTokenPlaceholder));
  return available_configs(p);
}

Json design_mcp_client_configs(const fs::path& root, std::string_view ws_port) {
  ConfigParts p;
  p.server = "velquin-design";
  p.quote_port_in_shell = false;
  if (auto launcher = find_launcher("velquin-design-mcp.cmd")) {
    p.launch = Launch{path_text(*launcher), {}};
  } else {
    fs::path bridge = design_editor_dir() / "packages" / "mcp" / "src" / "stdio.ts";
    // bun is looked up only when the script exists, so one empty result covers both a missing
    // script and a missing bun.
    auto bun = regular_file(bridge) ? find_bun_binary() : std::nullopt;
    if (!bun)
      return unavailable(
          "Не найден stdio bridge Design MCP. Проверьте velquin-core/design-frontend/editor/packages/mcp/src/stdio.ts и "
          "bun.");
    p.launch = Launch{path_text(*bun), {path_text(bridge)}};
  }
  p.env = {{"VELQUIN_DESIGN_MCP_ROOT", path_text(root)}, {"WS_PORT", std::string(ws_port)}};
  return available_configs(p);
}

}  // namespace velquin::local_mcp
