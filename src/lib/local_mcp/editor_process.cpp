/*
 * Makes sure the editor's development server is up, belongs to this launch and carries the current
 * design MCP token. design_editor_process gets the proxy route and the token first, then chooses
 * between reusing, restarting, waiting for and starting the server. The proxy target and token
 * reach the server through its environment, fixed at the spawn, so a change of token needs a
 * restart. The token used is kept in started_token for that comparison.
 */
#include <thread>

#include "lib/local_mcp/local_mcp.h"
#include "url/url.h"

namespace velquin::local_mcp {

namespace {

std::optional<std::string> started_token(DesignEditorState& state) {
  auto lock = state.started_token.lock();
  // A poisoned lock reads as nothing recorded, so a server is restarted when there is a token to
  // compare.
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

std::string port_of(const std::string& address) {
  auto u = url::parse(address);
  if (!u) return "1420";
  // A written port wins, then the scheme's default, such as 443 for https, then 0.
  return std::to_string(u->port.value_or(url::default_port(u->scheme).value_or(0)));
}

// Our own editor answers the identity of this launch's design proxy, and it is the child we hold:
// the identity names only the process and the port, which another program could guess.
bool design_editor_is_own(DesignEditorState& state, const std::string& address, const std::string& identity) {
  // Asked first, so a server that is not our child is not even sent the identity request.
  if (!design_editor_child_alive(state)) return false;
  auto base = url::parse(address);
  if (!base) return false;
  // The leading slash replaces the base's whole path: /design/editor/ gives way to
  // /api/__velquin_desktop.
  auto target = url::parse("/api/__velquin_desktop", *base);
  if (!target) return false;
  HttpClient client(HttpClientOptions{state.settings.identity_limit, state.settings.identity_limit});
  HttpRequest request;
  request.url = target->href();
  auto reply = client.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  return trim_unicode(reply->body) == identity;
}

// Each round pauses before it probes, so zero rounds give false without asking.
bool answers_within(DesignEditorState& state, const std::string& address, std::chrono::milliseconds pause, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(pause);
    if (http_url_answers(address, state.settings.probe_limit)) return true;
  }
  return false;
}

platform::SpawnSpec editor_command(const fs::path& bun, const fs::path& dir, const DesignProxyRoute& route,
                                   const std::optional<std::string>& token) {
  platform::SpawnSpec cmd = shell::hidden_command_with_path(bun);
  cmd.args = {"run", "dev", "--host", "127.0.0.1"};
  cmd.cwd = dir.string();
  auto add = [&](std::string k, std::string v) { cmd.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("VITE_DESIGN_BASE_PATH", "/design/editor/");
  add("HOST", "127.0.0.1");
  add("VITE_API_PROXY_TARGET", route.api_target);
  add("VITE_ID_PROXY_TARGET", route.api_target + "/api/id");
  if (token) add("VELQUIN_DESIGN_DEV_TOKEN", *token);
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  return cmd;
}

// On a timeout the child stays held, so the next open first waits for it in design_editor_process
// instead of spawning another at once.
Status start_editor(DesignEditorState& state, const std::string& address, const DesignProxyRoute& route,
                    const std::optional<std::string>& token) {
  fs::path dir = design_editor_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(fmt::format("Не найдена папка Design editor: {}. Задайте VELQUIN_DESIGN_EDITOR_DIR.",
                            lossy_utf8(dir.string())));
  auto bun = find_bun_binary();
  if (!bun) return fail("Не найден bun. Установите bun или задайте BUN_BINARY.");
  fs::path log = design_editor_log_path();
  auto child = VQ_TRY(platform::spawn_process(editor_command(*bun, dir, route, token)));
  shell::pump_output_to_log(child, log);
  VQ_TRY_STATUS(shell::hold_child(state.child, child));
  // Records what this child was given, none included, for the comparison at the next open.
  set_unless_poisoned(state.started_token, token);
  set_unless_poisoned(state.last_error, std::string());
  const auto& s = state.settings;
  if (answers_within(state, address, s.ready_pause, s.ready_rounds)) return {};
  return fail(fmt::format("Design editor запущен, но {} не ответил вовремя. Подробности: {}", address,
                          lossy_utf8(log.string())));
}

Status restart_editor(DesignEditorState& state, const std::string& address, const DesignProxyRoute& route,
                      const std::optional<std::string>& token) {
  // False is taken to mean that no child of ours was held: the server answering belongs to someone
  // else, and the user must close it.
  if (!shell::kill_held_child(state.child))
    return fail(fmt::format("Редактор Design уже запущен вне приложения, поэтому не сможет сохранять файлы через ваш "
                            "вход в Velquin ID. Закройте его (порт {}) и откройте файл снова.",
                            port_of(address)));
  const auto& s = state.settings;
  // The old server may answer for a moment after the kill. By default this waits up to 24 pauses
  // of 250 ms, 6 seconds, plus the probes.
  for (int i = 0; i < s.free_rounds; ++i) {
    std::this_thread::sleep_for(s.free_pause);
    if (!http_url_answers(address, s.probe_limit)) break;
  }
  // The loop also ends when its rounds run out, so one more probe tells a freed port from a busy
  // one.
  if (http_url_answers(address, s.probe_limit))
    return fail(fmt::format("Не удалось перезапустить редактор Design: порт {} всё ещё занят.", port_of(address)));
  return start_editor(state, address, route, token);
}

}  // namespace

Status design_editor_process(DesignEditorState& state, DesignMcpState& mcp, const DesignEditorHost& host) {
  std::string address = design_editor_url();
  DesignProxyRoute route = VQ_TRY(host.start_proxy());
  auto token = design_mcp_token(mcp);
  auto recorded = started_token(state);
  const auto& s = state.settings;
  if (http_url_answers(address, s.probe_limit)) {
    // Without a current token, our own server is reused as it is. With one, it must equal the
    // recorded token: a server started with none, or before the token changed, is restarted.
    if (design_editor_is_own(state, address, route.identity) && (!token || (recorded && secure_equals(*token, *recorded)))) return {};
    return restart_editor(state, address, route, token);
  }
  if (design_editor_child_alive(state)) {
    // Our child may still be starting, so it gets 20 pauses of 500 ms, 10 seconds, before a new
    // one is started.
    if (answers_within(state, address, s.starting_pause, s.starting_rounds)) return {};
  }
  return start_editor(state, address, route, token);
}

}  // namespace velquin::local_mcp
