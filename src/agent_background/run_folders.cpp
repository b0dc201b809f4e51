/*
 * Remembers which folders and files each run was given and decides from that which folder a later
 * request may use. note_answered records a run when its start is answered and adds paths from
 * later answers; project_root and readable_root check a requested folder against the record. The
 * list is bounded and, when a store path is set, is loaded at construction and saved by a
 * background thread. mu_ guards the list and write_mu_ the writer's flags, so lookups do not wait
 * for the disk.
 */
#include <algorithm>

#include "agent_background/agent_background.h"
#include "lib/shell/env/env.h"

namespace velquin::agent_background {

namespace {

constexpr std::string_view kNotThisRun = "папка не относится к этой задаче";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Points into the given JSON, so the result lives only as long as that value. An empty text counts
// as missing.
const std::string* text_of(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? &v->get_ref<const std::string&>() : nullptr;
}

// Stops at one character so that the root folder survives: /a// becomes /a, and / stays /.
std::string without_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The folder and the name of a POSIX path, as the kernel splits an attached file's path.
std::pair<std::string, std::string> split_last(std::string_view path) {
  std::string p = without_trailing_slashes(path);
  auto slash = p.rfind('/');
  // A bare name belongs to the current folder: a.txt gives . and a.txt, /d/a.txt gives /d and
  // a.txt, and /a.txt gives / and a.txt.
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1)};
}

// Resolves links and requires a folder that exists now, so a folder removed since it was attached
// gives nothing.
std::optional<fs::path> canonical_folder(std::string_view given) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(std::string(given)), ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  return real;
}

// A kind that is missing or unknown becomes Either, which readable_root tries both as a folder and
// as a file.
RunFolders::Source::Kind source_kind(const Json* kind) {
  const std::string* k = text_of(kind);
  if (k && *k == "directory") return RunFolders::Source::Kind::Folder;
  if (k && *k == "file") return RunFolders::Source::Kind::File;
  return RunFolders::Source::Kind::Either;
}

void add_source_paths(std::vector<RunFolders::Source>& out, const Json* list) {
  if (!list || !list->is_array()) return;
  for (const Json& entry : *list)
    if (const std::string* path = text_of(member(entry, "path")))
      out.push_back({*path, RunFolders::Source::Kind::Either});
}

void add_attached(std::vector<RunFolders::Source>& out, const Json* attached) {
  if (!attached || !attached->is_object()) return;
  // The workspace pointer may be null here; the loop below skips it like an entry of the wrong
  // type.
  std::vector<const Json*> entries{member(*attached, "workspace")};
  if (const Json* list = member(*attached, "entries"); list && list->is_array())
    for (const Json& e : *list) entries.push_back(&e);
  for (const Json* e : entries) {
    if (!e || !e->is_object()) continue;
    const std::string* status = text_of(member(*e, "status"));
    const std::string* path = text_of(member(*e, "path"));
    if (status && *status == "available" && path) out.push_back({*path, source_kind(member(*e, "kind"))});
  }
}

Json run_json(const std::string& id, const RunFolders::Run& run) {
  Json sources = Json::array();
  // The kind is stored as its number, so reordering the enum would change the meaning of lists
  // already saved.
  for (const auto& s : run.sources) sources.push_back({{"path", s.path}, {"kind", static_cast<int>(s.kind)}});
  return Json{{"runId", id},
              {"given", run.given},
              {"project", run.project ? Json(run.project->string()) : Json(nullptr)},
              {"sources", std::move(sources)}};
}

// Reads what run_json wrote, with tolerance: a run without an id is dropped whole, a faulty source
// only by itself.
std::optional<std::pair<std::string, RunFolders::Run>> run_from_json(const Json& j) {
  const std::string* id = text_of(member(j, "runId"));
  if (!id) return std::nullopt;
  RunFolders::Run run;
  if (const Json* given = member(j, "given"); given && given->is_string()) run.given = given->get<std::string>();
  if (const std::string* project = text_of(member(j, "project"))) run.project = fs::path(*project);
  if (const Json* sources = member(j, "sources"); sources && sources->is_array())
    for (const Json& s : *sources) {
      const std::string* path = text_of(member(s, "path"));
      const Json* kind = member(s, "kind");
      if (!path || !kind || !kind->is_number_integer()) continue;
      int k = kind->get<int>();
      // Only 0 to 2 are taken, so a stray number in the file is never cast to a kind.
      if (k < 0 || k > 2) continue;
      run.sources.push_back({*path, static_cast<RunFolders::Source::Kind>(k)});
    }
  return std::pair{*id, std::move(run)};
}

}  // namespace

// A store that is missing, unreadable or malformed leaves the list empty and is not an error.
// Loading goes through remember, so a file longer than the capacity keeps its last runs.
RunFolders::RunFolders(fs::path store, std::size_t capacity) : store_(std::move(store)), capacity_(capacity) {
  if (store_.empty()) return;
  auto text = read_file(store_);
  if (!text) return;
  auto parsed = parse_json(*text);
  const Json* runs = parsed ? member(*parsed, "runs") : nullptr;
  if (!runs || !runs->is_array()) return;
  for (const Json& j : *runs)
    if (auto entry = run_from_json(j)) remember(std::move(entry->first), std::move(entry->second));
}

// A start is recorded only once the reply brings its id. Commands other than Start and Answer
// return without a save.
void RunFolders::note_answered(const Json& command, const Json& reply) {
  const std::string* name = text_of(member(command, "command"));
  if (!name) return;
  if (*name == "Start") {
    const std::string* run_id = text_of(member(reply, "id"));
    const Json* request = member(command, "request");
    if (!run_id || !request) return;
    Run run;
    const Json* binding = member(*request, "binding");
    if (const std::string* cwd = binding ? text_of(member(*binding, "cwd")) : nullptr) {
      run.given = *cwd;
      // Checked again here: a folder that may not be a project is never held as one.
      auto real = canonical_folder(*cwd);
      // The given text is kept even when this check fails, but without a project project_root
      // refuses the run.
      if (real && shell::check_project_folder(*real)) run.project = *real;
    }
    add_attached(run.sources, member(*request, "sources"));
    add_source_paths(run.sources, member(*request, "sourcePaths"));
    remember(*run_id, std::move(run));
  } else if (*name == "Answer") {
    const std::string* run_id = text_of(member(command, "runId"));
    if (!run_id) return;
    std::vector<Source> more;
    add_source_paths(more, member(command, "sourcePaths"));
    // Nothing new means nothing to save. An answer for a run that is no longer held is dropped
    // below in the same way.
    if (more.empty()) return;
    std::lock_guard lk(mu_);
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const auto& e) { return e.first == *run_id; });
    if (it == runs_.end()) return;
    for (auto& s : more) it->second.sources.push_back(std::move(s));
  } else {
    return;
  }
  save_soon();
}

void RunFolders::remember(std::string run_id, Run run) {
  std::lock_guard lk(mu_);
  // A known id is replaced and moves to the back. With capacity 2 and runs A, B, noting A again
  // gives B, A, and a new C then pushes out B, not A.
  runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [&](const auto& e) { return e.first == run_id; }), runs_.end());
  runs_.emplace_back(std::move(run_id), std::move(run));
  while (runs_.size() > capacity_) runs_.pop_front();
}

RunFolders::~RunFolders() {
  {
    std::lock_guard lk(write_mu_);
    // The writer looks at unsaved_ before closing_, so changes made just before the end are still
    // written before the join returns.
    closing_ = true;
  }
  write_wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void RunFolders::save_soon() {
  if (store_.empty()) return;
  {
    std::lock_guard lk(write_mu_);
    unsaved_ = true;
    // The thread starts with the first change, so a list that is only read never has one. The
    // check under write_mu_ keeps two callers from starting two.
    if (!writer_.joinable()) writer_ = std::thread([this] { write_changes(); });
  }
  write_wake_.notify_one();
}

// Changes that come while a list is written are written together by the next pass.
void RunFolders::write_changes() {
  std::unique_lock lk(write_mu_);
  for (;;) {
    write_wake_.wait(lk, [&] { return unsaved_ || closing_; });
    if (unsaved_) {
      // Cleared before the save, so a change that arrives during it sets the flag again and gets
      // another pass. The unlock lets save_soon return without waiting for the file.
      unsaved_ = false;
      lk.unlock();
      save();
      lk.lock();
      continue;
    }
    // Reached only when closing with nothing left to save.
    return;
  }
}

void RunFolders::save() {
  Json runs = Json::array();
  {
    std::lock_guard lk(mu_);
    // The list is turned into JSON under the lock, and the file is written after it is released.
    for (const auto& [id, run] : runs_) runs.push_back(run_json(id, run));
  }
  // A failed write is logged and not repeated by itself; the next change writes the whole list
  // again.
  if (auto st = atomic_write_file(store_, dump_json(Json{{"version", 1}, {"runs", std::move(runs)}})); !st)
    log_warn("the run folders could not be saved: {}", st.error().message);
}

// Gives a copy, so the caller can go on without the lock while the run is changed or dropped.
std::optional<RunFolders::Run> RunFolders::find(std::string_view run_id) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, run] : runs_)
    if (id == run_id) return run;
  return std::nullopt;
}

// Accepts two spellings of the project, the one given at the start and the resolved one, and
// answers with the resolved path for both. If /l is a link to /p, both /l/ and /p give /p.
Result<fs::path> RunFolders::project_root(std::string_view run_id, std::string_view root) const {
  auto run = find(run_id);
  if (!run || !run->project) return fail(std::string(kNotThisRun));
  std::string asked = without_trailing_slashes(root);
  if (asked != without_trailing_slashes(run->given) && asked != run->project->string())
    return fail(std::string(kNotThisRun));
  return *run->project;
}

Result<fs::path> RunFolders::readable_root(std::string_view run_id, std::string_view root, std::string_view path) const {
  // The project is tried first and opens for any path; the sources are searched only when it does
  // not match.
  if (auto project = project_root(run_id, root)) return project;
  auto run = find(run_id);
  if (!run) return fail(std::string(kNotThisRun));
  const std::string asked = without_trailing_slashes(root);
  for (const Source& s : run->sources) {
    // A source of kind Either is tried here as a folder and, if that fails, below as a file.
    if (s.kind != Source::Kind::File && asked == without_trailing_slashes(s.path))
      if (auto real = canonical_folder(s.path)) return *real;
    if (s.kind == Source::Kind::Folder) continue;
    // An attached file opens its folder to that one name only.
    auto [folder, name] = split_last(s.path);
    // With the attached file /d/a.txt, root /d and path a.txt give the folder, while b.txt or
    // ./a.txt is refused, since the name must match as text.
    if (asked == folder && path == name)
      if (auto real = canonical_folder(folder)) return *real;
  }
  return fail(std::string(kNotThisRun));
}

}  // namespace velquin::agent_background
