/*
 * Searches the folders of other model programs for GGUF files the user could import. Ollama stores
 * are read through their manifests, which lead to blobs named by digest; the other programs'
 * folders are walked for files ending in .gguf. Both scans add to one list, which
 * discover_external_models then strips of duplicates, marks against the known files and sorts.
 * Scanning is best effort: folders and files that cannot be read are passed over without an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

constexpr std::string_view kModelLayer = "application/vnd.ollama.image.model";

// depth counts the levels of subfolders entered below folder: 0 would look at its own files only,
// 1 also at those of its direct subfolders.
struct SourceFolder {
  std::string source;
  fs::path folder;
  int depth;
};

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return fs::path(v);
}

// An empty variable counts as unset, as the XDG rules require.
fs::path xdg_dir(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : shell::home_dir() / fallback;
}

// Both stores are scanned even when the variable is set. If they are the same folder, the
// duplicates fall out later by canonical path.
std::vector<fs::path> ollama_roots() {
  std::vector<fs::path> roots;
  if (auto dir = env_path("OLLAMA_MODELS")) roots.push_back(*dir);
  roots.push_back(shell::home_dir() / ".ollama" / "models");
  return roots;
}

std::vector<SourceFolder> source_folders() {
  fs::path home = shell::home_dir();
  // In the hub, files lie under a model folder, "snapshots" and a revision. Depth 4 reaches these
  // and one more level, so a file in a subfolder of a revision is still found.
  fs::path hub = env_path("HF_HOME") ? *env_path("HF_HOME") / "hub" : home / ".cache" / "huggingface" / "hub";
  return {{"LM Studio", home / ".lmstudio" / "models", 3},
          {"LM Studio", home / ".cache" / "lm-studio" / "models", 3},
          {"Jan", home / "jan" / "models", 3},
          {"Hugging Face", hub, 4},
          {"GPT4All", xdg_dir("XDG_DATA_HOME", ".local/share") / "nomic.ai" / "GPT4All", 1},
          {"Jan", xdg_dir("XDG_CONFIG_HOME", ".config") / "Jan" / "data" / "models", 3}};
}

// Compares whole path components, so /a/bc is not inside /a/b, while a folder is inside itself. It
// looks at the text only; links must be resolved beforehand.
bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// A file may be reached through a link only when the link stays inside the folder being scanned.
std::optional<fs::path> readable_target(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) return path;
  if (!fs::is_symlink(st)) return std::nullopt;
  // Both sides are resolved, so a root that is itself reached through a link still compares
  // correctly. If the first call fails, the second may reset ec, but the target is then empty and
  // inside refuses it.
  fs::path target = fs::canonical(path, ec);
  fs::path base = fs::canonical(root, ec);
  if (ec || !inside(target, base) || !fs::is_regular_file(fs::status(target, ec))) return std::nullopt;
  return target;
}

bool has_gguf_magic(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. O_NOFOLLOW refuses a link
  // as the last component, which is why scan_source passes the resolved target.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::string_view(magic, 4) == "GGUF";
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Links are never entered: a link cycle or a link out of the folder adds nothing.
void collect_manifest_files(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Errors on one entry go into their own variable; sharing ec would end the loop for the rest
    // of the folder.
    std::error_code e;
    if (it->is_symlink(e)) continue;
    if (it->is_directory(e)) {
      if (depth > 0) collect_manifest_files(it->path(), depth - 1, out);
      continue;
    }
    out.push_back(it->path());
  }
}

// Leaves out companion files by name, whatever the case: "MMPROJ-a.gguf" and "b-mmproj-f16.gguf"
// are both skipped, "b-f16.gguf" stays.
bool is_candidate_name(const fs::path& p) {
  std::string ext = p.extension().string();
  if (to_lower_ascii(ext) != ".gguf") return false;
  std::string name = to_lower_ascii(p.filename().string());
  return !name.starts_with("mmproj") && name.find("-mmproj") == std::string::npos;
}

void collect_gguf_files(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Linked folders are not entered, but a link with a fitting name is kept as a candidate. The
    // Hugging Face cache links its snapshot files to blobs, so dropping links would lose them;
    // readable_target judges them later.
    bool link = it->is_symlink(e);
    if (!link && it->is_directory(e)) {
      if (depth > 0) collect_gguf_files(it->path(), depth - 1, out);
      continue;
    }
    if (is_candidate_name(it->path())) out.push_back(it->path());
  }
}

// A digest names a file of the blobs folder, nothing above or beside it.
std::optional<std::string> blob_name(const std::string& digest) {
  std::string name = digest;
  // Ollama names blob files with a dash where the digest has a colon: "sha256:ab12" is stored as
  // "sha256-ab12".
  std::replace(name.begin(), name.end(), ':', '-');
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

// The first layer of the model type decides; if its digest is not text, the manifest yields
// nothing.
std::optional<std::string> model_blob_digest(const fs::path& manifest) {
  auto text = read_file(manifest);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto doc = parse_json(*text);
  const Json* layers = doc ? json_at(*doc, {"layers"}) : nullptr;
  if (!layers || !layers->is_array()) return std::nullopt;
  for (const auto& layer : *layers) {
    const Json* type = json_at(layer, {"mediaType"});
    if (!type || !type->is_string() || *type != kModelLayer) continue;
    const Json* digest = json_at(layer, {"digest"});
    if (!digest || !digest->is_string()) return std::nullopt;
    return digest->get<std::string>();
  }
  return std::nullopt;
}

// Rebuilds the name from the manifest's place: host/library/llama3/8b gives "llama3:8b",
// host/team/llama3/8b gives "team/llama3:8b". A manifest too close to the root has no namespace
// and is named by its last two parts.
std::string ollama_name(const fs::path& manifest, const fs::path& manifests_root) {
  std::string tag = manifest.filename().string();
  fs::path model_dir = manifest.parent_path();
  std::string model = model_dir.filename().string();
  fs::path ns_dir = model_dir.parent_path();
  bool has_ns = ns_dir != manifests_root && inside(ns_dir, manifests_root);
  std::string ns = has_ns ? ns_dir.filename().string() : "";
  if (ns.empty() || ns == "library") return lossy_utf8(model + ":" + tag);
  return lossy_utf8(ns + "/" + model + ":" + tag);
}

void scan_ollama(const fs::path& root, std::vector<ExternalModel>& out) {
  std::vector<fs::path> manifests;
  collect_manifest_files(root / "manifests", 4, manifests);
  for (const auto& manifest : manifests) {
    auto digest = model_blob_digest(manifest);
    auto name = digest ? blob_name(*digest) : std::nullopt;
    if (!name) continue;
    fs::path blob = root / "blobs" / *name;
    std::error_code ec;
    // The blob must be a regular file itself, not a link, and start with the GGUF magic. Manifests
    // whose blob is gone or in another format are skipped.
    if (!fs::is_regular_file(fs::symlink_status(blob, ec)) || !has_gguf_magic(blob)) continue;
    out.push_back({"Ollama", ollama_name(manifest, root / "manifests"), lossy_utf8(blob.string()), size_of(blob), true,
                   false});
  }
}

std::string hugging_face_name(const fs::path& candidate, const fs::path& root, const std::string& stem) {
  // Walks up from the file towards the root until a folder starts with "models--". For
  // "models--org--name" the prefix is cut and each remaining "--" becomes a slash, giving
  // "org/name", followed by the file's stem. Without such a folder the stem alone is the name.
  for (fs::path p = candidate; !p.empty() && inside(p, root) && p != root; p = p.parent_path()) {
    std::string part = p.filename().string();
    if (!part.starts_with("models--")) continue;
    while (part.starts_with("models--")) part = part.substr(8);
    std::string repo;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part.compare(i, 2, "--") == 0) {
        repo += '/';
        ++i;
      } else {
        repo += part[i];
      }
    }
    return lossy_utf8(repo) + " \u00b7 " + stem;
  }
  return stem;
}

void scan_source(const SourceFolder& row, std::vector<ExternalModel>& out) {
  std::vector<fs::path> candidates;
  collect_gguf_files(row.folder, row.depth, candidates);
  for (const auto& candidate : candidates) {
    auto target = readable_target(candidate, row.folder);
    if (!target || !has_gguf_magic(*target)) continue;
    std::string stem = lossy_utf8(candidate.stem().string());
    std::string name = row.source == "Hugging Face" ? hugging_face_name(candidate, row.folder, stem) : stem;
    // Path and name come from the candidate as found, the size from the file it leads to.
    out.push_back({row.source, name, lossy_utf8(candidate.string()), size_of(*target), false, false});
  }
}

// Known entries may be written as file URLs, so that prefix is cut before the size is read. Files
// that are gone add no size.
std::set<std::uint64_t> known_sizes(const std::vector<std::string>& known) {
  std::set<std::uint64_t> sizes;
  for (std::string text : known) {
    while (text.starts_with("file://")) text.erase(0, 7);
    std::error_code ec;
    auto n = fs::file_size(fs::path(text), ec);
    if (!ec) sizes.insert(n);
  }
  return sizes;
}

// The resolved path makes a link and its target one entry. When it cannot be resolved, the text as
// given serves as the key.
std::string dedup_key(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  return ec ? path : canonical.string();
}

}  // namespace

// The order of the scans matters: of several finds with the same real path the first one stays, so
// an Ollama entry wins over one from the other folders. A find counts as imported when its byte
// size equals that of a known file; names and contents are not compared.
std::vector<ExternalModel> discover_external_models(const std::vector<std::string>& known) {
  std::set<std::uint64_t> sizes = known_sizes(known);
  std::vector<ExternalModel> found;
  for (const auto& root : ollama_roots()) scan_ollama(root, found);
  for (const auto& row : source_folders()) scan_source(row, found);

  std::vector<ExternalModel> out;
  std::set<std::string> seen;
  for (auto& m : found) {
    if (!seen.insert(dedup_key(m.path)).second) continue;
    std::error_code ec;
    auto n = fs::file_size(fs::path(m.path), ec);
    m.imported = !ec && !sizes.empty() && sizes.contains(n);
    out.push_back(std::move(m));
  }
  // Models not yet imported come first, larger ones before smaller: new 4 GB, new 2 GB, then
  // imported 7 GB. Equal entries keep the order in which they were scanned.
  std::stable_sort(out.begin(), out.end(), [](const ExternalModel& a, const ExternalModel& b) {
    if (a.imported != b.imported) return !a.imported;
    return a.size_bytes > b.size_bytes;
  });
  return out;
}

Json external_model_to_json(const ExternalModel& m) {
  return {{"source", m.source}, {"name", m.name},           {"path", m.path},
          {"sizeBytes", m.size_bytes}, {"needsLink", m.needs_link}, {"imported", m.imported}};
}

}  // namespace velquin::runtime_manager
