/*
 * Reads registry.json in a models directory into entries and builds two views on them: a sorted
 * list for display and a checked path set for diagnosing one model. Both go through
 * read_registry_file, which reads the disk on each call, so they apply the same filter and share
 * no cached state. A missing registry counts as an empty one, while a single malformed record
 * fails the whole read. Importing works apart from the registry: the name is cleaned, a folder is
 * made for it, and the file is placed there by hard link, copy or symlink, in that order of
 * preference, without touching registry.json.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

// 4 << 20 is 4194304 bytes; a file of exactly that size is still accepted.
constexpr std::size_t kRegistryLimit = 4u << 20;
constexpr std::string_view kInvalid = "Некорректный список локальных моделей";
constexpr std::string_view kUnreadable = "Не удалось прочитать список локальных моделей";

// Reads one record of the registry format: an object by key or an array in field order; a key
// given twice, a null or another type than the field's spoils the whole file.
struct FieldReader {
  // Used only for the object form; in the array form the position in the span decides.
  const char* key;
  bool is_string;  // else boolean
  // Must point to a std::string when is_string is set and to a bool otherwise, because the cast in
  // read_fields is unchecked.
  void* out;
};

// The first `required` fields must be present, so they have to lead the span; the rest may be
// missing and then leave their target as it was. With six fields and one required, arrays of 1 to
// 6 elements pass. Unknown object keys are ignored. Targets may be partly written when this
// returns false, so the caller has to drop the record.
bool read_fields(const Json& value, std::span<const FieldReader> fields, std::size_t required) {
  auto assign = [](const FieldReader& f, const Json& v) {
    if (f.is_string) {
      if (!v.is_string()) return false;
      *static_cast<std::string*>(f.out) = v.get<std::string>();
    } else {
      if (!v.is_boolean()) return false;
      *static_cast<bool*>(f.out) = v.get<bool>();
    }
    return true;
  };
  if (value.is_array()) {
    if (value.size() < required || value.size() > fields.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!assign(fields[i], value[i])) return false;
    return true;
  }
  if (!value.is_object()) return false;
  for (std::size_t i = 0; i < required; ++i)
    if (!value.contains(fields[i].key)) return false;
  for (const auto& f : fields) {
    auto it = value.find(f.key);
    if (it != value.end() && !assign(f, *it)) return false;
  }
  return true;
}

// Capabilities form a nested record, so they are split off first and the flat remainder goes
// through read_fields. In an array of seven, element 6 holds the capabilities and elements 0 to 5
// map to id through status.
bool read_entry(const Json& value, RegistryEntry& e) {
  Json caps;
  const Json* capabilities = nullptr;
  // A copy, because the capabilities key is erased from it; the `capabilities` pointer refers to
  // the untouched `value`.
  Json plain = value;
  if (value.is_array() && value.size() == 7) {
    capabilities = &value[6];
    plain = Json(value.begin(), value.end() - 1);
  } else if (value.is_object() && value.contains("capabilities")) {
    capabilities = &value["capabilities"];
    plain.erase("capabilities");
  }
  // The order here is the element order of the array form, so moving a field changes how existing
  // array records are read.
  FieldReader f[] = {{"id", true, &e.id},           {"name", true, &e.name},
                     {"file_path", true, &e.file_path}, {"filename", true, &e.filename},
                     {"mmproj_filename", true, &e.mmproj_filename}, {"status", true, &e.status}};
  if (value.is_array() && value.size() > 7) return false;
  // Only the id is required.
  if (!read_fields(plain, f, 1)) return false;
  if (!capabilities) return true;
  FieldReader c[] = {{"embeddings", false, &e.embeddings}, {"rerank", false, &e.rerank},
                     {"chat", false, &e.chat}, {"vision", false, &e.vision}};
  // Nothing is required here, so an empty object or array is accepted and the flags stay as they
  // were.
  return read_fields(*capabilities, c, 0);
}

// A model marked for embeddings or rerank is kept only if it is marked for chat as well. With no
// flags at all it counts as a chat model; embeddings alone drops it, embeddings plus chat keeps
// it.
bool usable(const RegistryEntry& e) {
  return e.status == "ready" && !e.id.empty() && (e.chat || (!e.embeddings && !e.rerank));
}

// On success the optional is always filled, which is what lets read_registry_file dereference it
// without a check.
Result<std::optional<std::vector<RegistryEntry>>> parse_registry(const std::string& bytes) {
  // A byte order mark, or bytes that lossy_utf8 would change, fail before parsing.
  if (bytes.starts_with("\xEF\xBB\xBF") || lossy_utf8(bytes) != bytes) return fail(std::string(kInvalid));
  auto parsed = parse_json_unique_keys(bytes);
  if (!parsed) return fail(std::string(kInvalid));
  Json& doc = *parsed;
  const Json* models = nullptr;
  // The root has the same two shapes as a record: an object with "models", or an array whose
  // single element is the list. So [[]] is an empty registry, while [] is invalid.
  if (doc.is_object() && doc.contains("models")) models = &doc["models"];
  else if (doc.is_array() && doc.size() == 1) models = &doc[0];
  if (!models || !models->is_array()) return fail(std::string(kInvalid));
  std::vector<RegistryEntry> out;
  for (const auto& item : *models) {
    RegistryEntry e;
    // A malformed record fails the file even if its status would have dropped it anyway; a
    // well-formed but unusable one is just skipped.
    if (!read_entry(item, e)) return fail(std::string(kInvalid));
    if (usable(e)) out.push_back(std::move(e));
  }
  return std::optional(std::move(out));
}

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// Symlinks are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string link_failure(const std::error_code& ec) {
  return fmt::format("Не удалось сослаться на файл модели: {}", os_error(ec.value()));
}

// A hard link cannot cross file systems; a copy beside the target takes its place under the
// target's name only once complete.
Status copy_model_file(const fs::path& from, const fs::path& target) {
  // Process id and clock ticks keep parallel imports from sharing a part file. Being in the
  // target's folder, the rename stays within one file system. For m.gguf, pid 42 and count 9 the
  // name is .m.gguf.part-42-9.
  fs::path part = target.parent_path() / fmt::format(".{}.part-{}-{}", target.filename().string(), ::getpid(),
                                                         std::chrono::steady_clock::now().time_since_epoch().count());
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, target, ec);
  if (!ec) return {};
  // A separate code, so that the cleanup does not overwrite the error reported below.
  std::error_code ignored;
  fs::remove(part, ignored);
  return fail(fmt::format("Не удалось скопировать файл модели: {}", os_error(ec.value())));
}

}  // namespace

// An existing target is success and is left untouched, so a repeated import keeps the file placed
// first.
Status link_model_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) return {};
  // A link at the target that leads nowhere (an earlier import of a relative link) is replaced.
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
  // The file itself, not a link to it: a link's relative text would lead elsewhere from here, and
  // a hard link to a link is that same link.
  fs::path file = fs::canonical(source, ec);
  if (ec) return fail(link_failure(ec));
  fs::create_hard_link(file, target, ec);
  if (!ec) return {};
  // Only a cross-device failure leads to a copy; other refusals, such as a file system without
  // hard links, fall through to a symlink, whose text is absolute because `file` is canonical.
  if (ec == std::errc::cross_device_link) return copy_model_file(file, target);
  fs::create_symlink(file, target, ec);
  if (ec) return fail(link_failure(ec));
  return {};
}

// A missing file, or a models_dir that is not a directory, gives an empty list; other stat
// failures are errors.
Result<std::vector<RegistryEntry>> read_registry_file(const fs::path& models_dir) {
  fs::path path = models_dir / "registry.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<RegistryEntry>{};
    return fail(std::string(kUnreadable));
  }
  // Checked before opening, since opening a FIFO of this name would block until a writer came.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kInvalid));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The file may vanish between stat and open, which also counts as no registry.
    if (errno == ENOENT) return std::vector<RegistryEntry>{};
    return fail(std::string(kUnreadable));
  }
  // One byte more than the limit is requested, so an oversized file shows as 4194305 bytes read
  // without loading the rest.
  std::string bytes(kRegistryLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read sets only the eof and fail bits; bad means a real read error.
  if (in.bad()) return fail(os_error(errno));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kRegistryLimit) return fail("Список локальных моделей слишком большой");
  auto parsed = VQ_TRY(parse_registry(bytes));
  return std::move(*parsed);
}

// file_path wins over filename, and a relative one is taken from models_dir. With both empty the
// result is the directory itself, which is_file then reports as not available.
fs::path registry_entry_path(const fs::path& models_dir, const RegistryEntry& e) {
  const std::string& text = e.file_path.empty() ? e.filename : e.file_path;
  fs::path p(text);
  if (p.is_absolute()) return p;
  return text.empty() ? models_dir : models_dir / p;
}

// Entries whose file is gone stay in the list with `available` false.
Result<std::vector<LocalModel>> list_registry_models(const fs::path& models_dir) {
  auto entries = VQ_TRY(read_registry_file(models_dir));
  std::vector<LocalModel> out;
  for (const auto& e : entries)
    out.push_back({e.id, e.name.empty() ? e.id : e.name, is_file(registry_entry_path(models_dir, e)), e.vision,
                   !e.mmproj_filename.empty()});
  // Compares bytes of the name after the fallback to the id, so "Zeta" comes before "alpha"; equal
  // names keep their registry order.
  std::stable_sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) { return a.name < b.name; });
  return out;
}

Json local_model_to_json(const LocalModel& m) {
  return {{"id", m.id}, {"name", m.name}, {"available", m.available}, {"vision", m.vision}, {"projector", m.projector}};
}

namespace {

fs::path beside_or_absolute(const fs::path& dir, const std::string& text) {
  fs::path p(text);
  return p.is_absolute() ? p : dir / p;
}

// A path that does not exist passes; only an existing non-regular file or a network-style path is
// refused.
Status check_local_model_file(const fs::path& path) {
  std::string text = lossy_utf8(path.string());
  if (text.starts_with("\\\\") || text.starts_with("//")) return fail("Для проверки выберите модель на локальном диске");
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return fail("Файл модели не является обычным файлом");
  return {};
}

}  // namespace

// Resolves one registry id to a model path and, if the entry names one, a projector path. `found`
// points into `entries`, which has to outlive its use here.
Result<DoctorModelCheck> validate_diagnostic_model(const fs::path& models_dir, std::string_view id, bool cpu_only) {
  auto entries = VQ_TRY(read_registry_file(models_dir));
  const RegistryEntry* found = nullptr;
  int matches = 0;
  for (const auto& e : entries)
    if (e.id == id) {
      found = &e;
      ++matches;
    }
  // Zero matches and duplicates both fail, since with two entries of one id the choice would be
  // arbitrary.
  if (matches != 1) return fail("Модель недоступна. Обновите список моделей.");
  if (found->file_path.empty() && found->filename.empty()) return fail("У модели не указан локальный файл");
  DoctorModelCheck check;
  check.model_path = registry_entry_path(models_dir, *found);
  if (!found->mmproj_filename.empty()) {
    // The projector is looked up beside the model, not in models_dir: /m/a/x.gguf with p.gguf
    // gives /m/a/p.gguf.
    fs::path beside = check.model_path.has_parent_path() ? check.model_path.parent_path() : models_dir;
    check.mmproj_path = beside_or_absolute(beside, found->mmproj_filename);
  }
  VQ_TRY_STATUS(check_local_model_file(check.model_path));
  if (check.mmproj_path) VQ_TRY_STATUS(check_local_model_file(*check.mmproj_path));
  check.gpu_layers = cpu_only ? 0 : -1;
  return check;
}

// ---------------------------------------------------------------------------------------------
// Import by link

std::string sanitize_model_name(std::string_view name) {
  // Each character other than an ASCII letter, digit, '-', '_' or '.' becomes one dash, then
  // dashes are trimmed at both ends: "my model/7b!" turns into "my-model-7b-" and then
  // "my-model-7b". A name with nothing to keep gives "".
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(name, i, cp);
    // An undecodable byte counts as one character; without this the loop would never advance.
    if (len == 0) len = 1;
    // isalnum is undefined for negative values, which a plain char above 0x7F can have.
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

Result<std::string> prepare_model_import(std::string_view path, std::string_view name, bool needs_link,
                                         const std::optional<std::string>& models_dir) {
  fs::path models = models_dir_path(models_dir);
  fs::path source{std::string(path)};
  if (!is_file(source)) return fail(fmt::format("Файл модели не найден: {}", path));
  std::string s = sanitize_model_name(name);
  // With needs_link the file is named after the model, otherwise it keeps its own name. For
  // "my-model" and a.gguf the targets are imported/ollama/my-model/my-model.gguf and
  // imported/my-model/a.gguf.
  fs::path folder = needs_link ? models / "imported" / "ollama" / s : models / "imported" / s;
  std::error_code ec;
  // Folders that already exist are no error, so an import can be repeated.
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  fs::path target;
  if (needs_link) {
    target = folder / (s + ".gguf");
  } else {
    if (source.filename().empty()) return fail("у файла нет имени");
    target = folder / source.filename();
  }
  VQ_TRY_STATUS(link_model_file(source, target));
  return lossy_utf8(target.string());
}

}  // namespace velquin::runtime_manager
