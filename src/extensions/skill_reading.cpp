/*
 * Reads skill content on request: the main text of a skill or command, the list of a skill's
 * files, or one file from it. Each call splits the id into scope and name and looks it up in the
 * roots from skill_roots, so the same id leads to the same folder. Paths are resolved through
 * links before they are compared with the allowed folder, and sizes and counts are capped. Text
 * goes out as UTF-8, with binary files reported but not returned.
 */
#include <algorithm>
#include <deque>
#include <fstream>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::uintmax_t kMostSkillBytes = 65536;
constexpr std::size_t kMostFiles = 200;
constexpr std::size_t kKeptBytes = 262144;
constexpr std::size_t kBinaryProbe = 8192;

struct SkillId {
  std::string scope, name;
};

// Accepts any scope, including those of plugins, since an unknown one simply matches no root
// later.
Result<SkillId> check_id(std::string_view id) {
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return fail("неверный идентификатор навыка");
  std::string_view name = id.substr(colon + 1);
  if (!plain_name(name) || name.find(':') != std::string_view::npos) return fail("неверное имя навыка");
  return SkillId{std::string(id.substr(0, colon)), std::string(name)};
}

Result<fs::path> resolve_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(ec.message());
  return c;
}

// Reads a file that must lie directly in `folder` once links are resolved.
Result<std::string> read_contained(const fs::path& file, const fs::path& folder, std::string_view escape_text,
                                   std::string_view size_text) {
  fs::path cfile = VQ_TRY(resolve_canonical(file));
  fs::path cdir = VQ_TRY(resolve_canonical(folder));
  // Both sides are resolved, so a skill folder may itself be a link, but a SKILL.md that links to
  // ../other/SKILL.md has a different parent and is refused.
  if (!cfile.has_parent_path() || cfile.parent_path() != cdir) return fail(std::string(escape_text));
  std::error_code ec;
  auto size = fs::file_size(cfile, ec);
  if (!ec && size > kMostSkillBytes) return fail(std::string(size_text));
  std::string text = VQ_TRY(read_whole(cfile));
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Checks the text of the path only; links are dealt with after resolution in read_skill_file. It
// compares whole components, so "a/../b" is refused while "a..b" passes.
bool requested_path_ok(std::string_view path) {
  if (trim_unicode(path).empty()) return false;
  fs::path p(path);
  if (p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

Result<std::string> read_skill(std::string_view id, const std::optional<std::string>& project_path) {
  SkillId sid = VQ_TRY(check_id(id));
  for (const auto& root : skill_roots(project_path)) {
    if (root.scope != sid.scope) continue;
    fs::path folder = root.dir / sid.name;
    if (!is_file(folder / "SKILL.md")) continue;
    // The first match settles the call: if this read fails, the error is returned and neither
    // later roots nor commands are tried. A skill thus also wins over a command with the same id.
    return read_contained(folder / "SKILL.md", folder, "навык ведёт за пределы своей папки",
                          "навык больше 65536 байт");
  }
  for (const auto& dir : plugin_command_dirs(project_path)) {
    if (dir.scope != sid.scope) continue;
    fs::path file = dir.dir / (sid.name + ".md");
    if (!is_file(file)) continue;
    return read_contained(file, dir.dir, "команда ведёт за пределы папки плагина", "команда больше 65536 байт");
  }
  return fail("навык не найден");
}

// Returns the resolved folder, which lets callers compare it with other resolved paths and cut
// relative paths from it. Commands have no folder of their own and are not found here.
Result<fs::path> resolve_skill_dir(std::string_view id, const std::optional<std::string>& project_path) {
  SkillId sid = VQ_TRY(check_id(id));
  for (const auto& root : skill_roots(project_path)) {
    if (root.scope != sid.scope) continue;
    fs::path folder = root.dir / sid.name;
    if (is_file(folder / "SKILL.md")) return resolve_canonical(folder);
  }
  return fail("навык не найден");
}

Result<Json> list_skill_files(std::string_view id, const std::optional<std::string>& project_path) {
  fs::path dir = VQ_TRY(resolve_skill_dir(id, project_path));
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  bool truncated = false;
  // Goes level by level, so when the cap is hit the files nearest the top are the ones kept.
  std::deque<fs::path> queue{dir};
  while (!queue.empty() && !truncated) {
    fs::path folder = queue.front();
    queue.pop_front();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Directory order is unspecified; sorting each folder makes the choice of kept files
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      std::string name = name_text(e.path());
      if (name.starts_with(".") || name == "node_modules") continue;
      auto st = e.symlink_status(ec);
      // Links are left out, which also keeps the walk from going round in circles.
      if (ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        queue.push_back(e.path());
        continue;
      }
      // Tested before adding, so exactly 200 files is not truncated; meeting the 201st sets the
      // flag, which stops the outer loop too.
      if (files.size() >= kMostFiles) {
        truncated = true;
        break;
      }
      std::uintmax_t size = e.file_size(ec);
      // A file whose size cannot be read is still listed, with size 0.
      files.emplace_back(lossy_utf8(e.path().lexically_relative(dir).string()), ec ? 0 : size);
    }
  }
  std::sort(files.begin(), files.end());
  Json list = Json::array();
  for (const auto& [path, size] : files) list.push_back({{"path", path}, {"size", size}});
  return Json{{"files", list}, {"path", path_text(dir)}, {"truncated", truncated}};
}

Result<Json> read_skill_file(std::string_view id, std::string_view path,
                             const std::optional<std::string>& project_path) {
  fs::path dir = VQ_TRY(resolve_skill_dir(id, project_path));
  if (!requested_path_ok(path)) return fail("путь должен быть внутри папки навыка");
  std::error_code ec;
  // Resolving also requires the file to exist, and it turns links into real paths so that the
  // containment test below judges the true location.
  fs::path file = fs::canonical(dir / fs::path(path), ec);
  if (ec) return fail(fmt::format("файла {} в навыке нет", path));
  if (!path_within(file, dir)) return fail("файл ведёт за пределы папки навыка");
  auto st = fs::status(file, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(st)) return fail("это не файл");
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(ec.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  // One byte beyond the limit shows whether more follows: a file of 262144 bytes is complete, one
  // of 262145 is truncated and cut back.
  std::string bytes(kKeptBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is normal here; only badbit
  // means a read error.
  if (in.bad()) return fail(errno_text(errno));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  bool truncated = bytes.size() > kKeptBytes;
  if (truncated) bytes.resize(kKeptBytes);
  // A NUL in the first 8192 bytes marks the file as binary, as does invalid UTF-8 in a complete
  // one. Truncated text skips the second test because the cut may split a character; lossy_utf8
  // handles that below.
  bool binary = bytes.substr(0, kBinaryProbe).find('\0') != std::string::npos || (!truncated && !valid_utf8(bytes));
  if (binary) return Json{{"binary", true}, {"content", ""}, {"size", size}};
  return Json{{"binary", false}, {"content", lossy_utf8(bytes)}, {"size", size}, {"truncated", truncated}};
}

}  // namespace velquin::extensions
