/*
 * Collects the MCP servers a plugin declares and turns them into one JSON shape. Server maps come
 * from the manifest, either inline or through files it names, and from ".mcp.json" if the manifest
 * gave none. Each server becomes an http or stdio entry with plugin root variables filled in.
 * Variables that cannot be filled are gathered under "needs", and servers that cannot be used stay
 * in the list with a reason.
 */
#include "extensions/ext_internal.h"

namespace velquin::extensions {

namespace {

constexpr std::string_view kSseReason = "Сервер на устаревшем транспорте SSE — Velquin подключается по Streamable HTTP.";
constexpr std::string_view kNoTransport = "Нет ни command, ни url";

// Accepts both layouts: {"mcpServers": {"a": {}}} and the bare {"a": {}} give the same map. The
// reference points into j, so j must outlive it.
const Json& server_map(const Json& j) {
  auto it = j.find("mcpServers");
  return it != j.end() && it->is_object() ? *it : j;
}

std::vector<Json> server_sources(const fs::path& folder, const Json& manifest) {
  std::vector<Json> sources;
  auto m = manifest.is_object() ? manifest.find("mcpServers") : manifest.end();
  if (manifest.is_object() && m != manifest.end()) {
    if (m->is_object()) {
      sources.push_back(server_map(*m));
    } else {
      // One path or a list of paths. A path that leaves the plugin, or a file that is not a JSON
      // object, is skipped without an error.
      for (const auto& text : json_string_list(&*m)) {
        auto file = resolve_plugin_path(folder, text);
        auto j = file ? read_json_file(*file) : std::nullopt;
        if (j && j->is_object()) sources.push_back(server_map(*j));
      }
    }
  }
  // An inline object counts as a source even when empty, so "mcpServers": {} in the manifest keeps
  // ".mcp.json" from being read.
  if (sources.empty())
    if (auto j = read_json_file(folder / ".mcp.json"); j && j->is_object()) sources.push_back(server_map(*j));
  return sources;
}

// Values that are not strings are dropped. New unresolved names are added to the caller's list.
Json expanded_strings(const Json& object, std::string_view root, std::vector<std::string>& needs) {
  Json out = Json::object();
  for (const auto& [key, value] : object.items())
    if (value.is_string()) out[key] = plugin_root_vars(value.get<std::string>(), root, needs);
  return out;
}

// "type" wins when both keys are present. The pointer refers into server and is null when neither
// key exists.
const Json* transport_type(const Json& server) {
  if (auto t = server.find("type"); t != server.end()) return &*t;
  if (auto t = server.find("transport"); t != server.end()) return &*t;
  return nullptr;
}

// A string "url" takes precedence over "command". The needs list is shared by all expansions, so a
// variable used in both the URL and a header is listed once.
Json server_entry(const std::string& name, const Json& server, std::string_view root) {
  std::vector<std::string> needs;
  Json entry{{"name", name}};
  auto url = server.find("url");
  auto command = server.find("command");
  if (url != server.end() && url->is_string()) {
    entry["transport"] = "http";
    entry["url"] = plugin_root_vars(url->get<std::string>(), root, needs);
    if (auto h = server.find("headers"); h != server.end() && h->is_object())
      entry["headers"] = expanded_strings(*h, root, needs);
    const Json* type = transport_type(server);
    if (type && type->is_string() && type->get<std::string>() == "sse") entry["unsupported"] = kSseReason;
  } else if (command != server.end() && command->is_string()) {
    entry["transport"] = "stdio";
    entry["command"] = plugin_root_vars(command->get<std::string>(), root, needs);
    Json args = Json::array();
    auto a = server.find("args");
    for (const auto& arg : json_string_list(a != server.end() ? &*a : nullptr))
      args.push_back(plugin_root_vars(arg, root, needs));
    entry["args"] = args;
    if (auto e = server.find("env"); e != server.end() && e->is_object()) entry["env"] = expanded_strings(*e, root, needs);
    auto cwd = server.find("cwd");
    // Without its own folder the server is given the plugin root to run in.
    entry["cwd"] = cwd != server.end() && cwd->is_string() ? plugin_root_vars(cwd->get<std::string>(), root, needs)
                                                            : std::string(root);
  } else {
    entry["unsupported"] = kNoTransport;
  }
  // Added last, once the expansions above have filled it.
  entry["needs"] = needs;
  return entry;
}

}  // namespace

Json plugin_mcp_servers(const fs::path& folder, std::string_view root, const Json& manifest) {
  Json entries = Json::array();
  std::vector<std::string> seen;
  for (const auto& source : server_sources(folder, manifest)) {
    for (const auto& [name, server] : source.items()) {  // a sorted map: ascending byte order
      // The first definition of a name wins. A value that is not an object is not remembered, so
      // with {"a": 1} in one file and {"a": {}} in the next, the second is used.
      if (!server.is_object() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      entries.push_back(server_entry(name, server, root));
    }
  }
  return entries;
}

}  // namespace velquin::extensions
