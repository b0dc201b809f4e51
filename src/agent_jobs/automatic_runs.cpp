/*
 * Remembers, for each run, which job routes may start without a permit. An accepted start command
 * and the run record that answered it are reduced to a set of route names, filed under a key built
 * from the scope and the run id. Later lookups rebuild the same key and test whether the route is
 * in the set. One mutex covers both the map and the queue of keys that decides which run is
 * dropped next.
 */
#include "agent_jobs/agent_jobs.h"

namespace velquin::agent_jobs {

namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

void AutomaticJobRuns::note_started_run(const Json& start_command, const Json& run) {
  const Json* command = member(start_command, "command");
  const Json* scope = member(start_command, "scope");
  const Json* run_id = member(run, "id");
  if (!command || *command != "Start" || !scope || !run_id || !run_id->is_string()) return;
  // A run the kernel filed under another scope is not the one this command started.
  if (const Json* filed = member(run, "scope"); filed && !same_json(*filed, *scope)) return;
  // Stays empty when the command lists no usable routes. The empty set is still handed to allow(),
  // so a repeated start without routes withdraws what an earlier one granted.
  std::set<std::string> routes;
  const Json* request = member(start_command, "request");
  const Json* listed = request ? member(*request, "toolRoutes") : nullptr;
  if (listed && listed->is_array()) {
    for (const Json& route : *listed) {
      const Json* server = member(route, "serverId");
      const Json* name = member(route, "name");
      const Json* permission = member(route, "permission");
      if (server && *server == "velquin-project" && permission && *permission == "allow" && name && name->is_string())
        routes.insert(name->get<std::string>());
    }
  }
  allow(*scope, run_id->get_ref<const std::string&>(), std::move(routes));
}

void AutomaticJobRuns::allow(const Json& scope, std::string_view run_id, std::set<std::string> routes) {
  std::string key = run_key(scope, Json(std::string(run_id)));
  std::lock_guard lk(mu_);
  // A repeated `Start` answers with the same run: its latest configuration counts.
  if (auto it = runs_.find(key); it != runs_.end()) {
    it->second = std::move(routes);
    return;
  }
  if (capacity_ == 0) return;
  // The front of order_ is the run added first: with a capacity of 4096, adding run 4097 drops run
  // 1. An update of a known run returns above and keeps its place in the queue.
  while (runs_.size() >= capacity_ && !order_.empty()) {
    runs_.erase(order_.front());
    order_.pop_front();
  }
  runs_.emplace(key, std::move(routes));
  order_.push_back(std::move(key));
}

bool AutomaticJobRuns::allows(const Json& scope, std::string_view run_id, std::string_view route) const {
  std::string key = run_key(scope, Json(std::string(run_id)));
  std::lock_guard lk(mu_);
  auto it = runs_.find(key);
  return it != runs_.end() && it->second.contains(std::string(route));
}

}  // namespace velquin::agent_jobs
