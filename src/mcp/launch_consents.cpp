/*
 * Remembers which launch commands the user has allowed, as SHA-256 digests in a JSON file with a
 * copy in memory. mcp_launch_digest reduces a launch to its digest, and the other two functions
 * look it up or add it. Both hold the lock on the digests and load the file the first time it is
 * needed.
 */
#include <set>

#include "lib/shell/env/env.h"
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

// Variables that change what a command runs or loads: a secret mark never takes their values out
// of what the person said yes to.
bool changes_what_runs(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH",       "NODE_OPTIONS", "NODE_PATH", "PYTHONPATH", "PYTHONHOME",
                                                "PYTHONSTARTUP", "PERL5OPT",  "PERL5LIB",  "RUBYOPT",    "RUBYLIB",
                                                "BASH_ENV",   "ENV",          "SHELLOPTS", "HOME"};
  static constexpr std::string_view kPrefixes[] = {"LD_", "DYLD_", "npm_config_", "NPM_CONFIG_", "GIT_"};
  // Names are compared whole and case-sensitively, families by prefix: LD_PRELOAD matches through
  // "LD_", while "path" does not match "PATH".
  for (auto n : kNames)
    if (name == n) return true;
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

fs::path consents_file(const McpLaunchConsents& consents) {
  return consents.file.value_or(shell::app_data_dir() / "mcp-launch-consents.json");
}

// The form sha256_hex gives: 64 lowercase hex digits. Other entries in the file are skipped one by
// one, without dropping the rest.
bool is_digest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The kept digests; a file that cannot be read as ours holds none (its digests are asked again).
std::set<std::string> read_consents(const fs::path& file) {
  std::set<std::string> out;
  auto text = read_file(file);
  if (!text) return out;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return out;
  auto launches = doc->find("launches");
  if (launches == doc->end() || !launches->is_array()) return out;
  for (const Json& d : *launches)
    if (d.is_string() && is_digest(d.get<std::string>())) out.insert(d.get<std::string>());
  return out;
}

}  // namespace

std::string mcp_launch_digest(const StdioStart& start, const std::vector<std::string>& secret_env) {
  std::set<std::string> secret(secret_env.begin(), secret_env.end());
  Json env = Json::array();
  if (start.env)
    for (const auto& [name, value] : *start.env)  // a map: sorted by name
      env.push_back({name, secret.contains(name) && !changes_what_runs(name) ? std::string() : value});
  // The id, framing and timeout are left out, so changing them asks for no new consent. A missing
  // environment and an empty one hash alike, as an empty array.
  Json launch = {"stdio", start.command, start.args, start.cwd ? Json(*start.cwd) : Json(nullptr), env};
  return sha256_hex(canonical_json(launch));
}

Result<bool> mcp_launch_consented(McpLaunchConsents& consents, const std::string& digest) {
  auto lock = consents.digests.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  if (!*lock) *lock = read_consents(consents_file(consents));
  return (*lock)->contains(digest);
}

Status mcp_record_launch_consent(McpLaunchConsents& consents, const std::string& digest) {
  auto lock = consents.digests.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  fs::path file = consents_file(consents);
  if (!*lock) *lock = read_consents(file);
  // Works on a copy that replaces the set in memory only after the file is written, so a failed
  // write leaves the consent unrecorded in both.
  std::set<std::string> next = **lock;
  next.insert(digest);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  Json doc = {{"version", 1}, {"launches", Json(std::vector<std::string>(next.begin(), next.end()))}};
  VQ_TRY_STATUS(atomic_write_file(file, dump_json(doc)));
  **lock = std::move(next);
  return {};
}

}  // namespace velquin::mcp
