/*
 * Creates, removes and lists skills that sit directly below a skills root. A new skill is written
 * as SKILL.md into a staging folder inside that root and handed to validate_skill_folder, which
 * reads it back and renames it into place, so written and downloaded skills meet the same checks.
 * Removal splits the id, confirms that the folder belongs to the root and moves it to the trash.
 * Listing pairs each folder with the source recorded in its marker.
 */
#include <fstream>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::size_t kMostBodyBytes = 65536;

// Joins the runs of non-space characters with single spaces, so "  a \n b " becomes "a b" and the
// result can never span lines.
std::string collapse_space(std::string_view text) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    // An undecodable byte counts as one non-space character and is copied unchanged; with n left
    // at 0 the loop would not advance.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_unicode_space(cp)) flush();
    else piece.append(text.substr(i, n));
    i += n;
  }
  flush();
  return out;
}

struct Cleanup {
  fs::path dir;
  ~Cleanup() {
    if (!dir.empty()) remove_all_quietly(dir);
  }
};

struct SkillId {
  std::string scope, name;
};

// Splits at the first colon: "personal:notes" gives personal and notes, while "personal:a:b" fails
// because the name still holds a colon. Other scopes, such as those of plugins, are refused here.
Result<SkillId> removable_id(std::string_view id) {
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return fail("Неверный идентификатор навыка");
  std::string_view name = id.substr(colon + 1);
  if (!plain_name(name) || name.find(':') != std::string_view::npos) return fail("Неверное имя навыка");
  std::string scope(id.substr(0, colon));
  if (scope != "project" && scope != "personal") return fail("Удалить можно только личный навык или навык проекта");
  return SkillId{scope, std::string(name)};
}

}  // namespace

std::string yaml_scalar(std::string_view value) {
  std::string v = collapse_space(value);
  if (v.empty()) return v;
  // Text is quoted only when plain YAML could misread it: "fix: now" and "C# tips" get quotes,
  // "fix now" does not. front() needs the empty check above.
  bool quote = v.find(": ") != std::string::npos || v.find('#') != std::string::npos ||
               std::string_view("->|'\"[{!&*@`").find(v.front()) != std::string_view::npos;
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

Result<SkillRecord> create_skill(std::string_view name, std::string_view description, std::string_view body,
                                 std::string_view scope, const std::optional<std::string>& project_path,
                                 bool replace) {
  std::string n = trim_unicode(name), d = trim_unicode(description), b = trim_unicode(body);
  if (n.empty() || d.empty() || b.empty()) return fail("Нужны название, описание и текст инструкции");
  // The limit applies to the bytes received, before trimming, not to characters.
  if (body.size() > kMostBodyBytes) return fail("Инструкция больше 64 КБ — вынесите подробности в отдельные файлы");
  fs::path root = VQ_TRY(skills_root(scope, project_path));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Не удалось создать папку навыков: {}", ec.message()));
  // Staging inside the root keeps the final rename on one file system, and the leading dot makes
  // list_installed_skill_sources pass over the folder.
  fs::path staging = root / (".install-" + unique_suffix());
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  Cleanup cleanup{staging};
  std::string text = "---\nname: " + yaml_scalar(n) + "\ndescription: " + yaml_scalar(d) + "\n---\n\n" + b + "\n";
  std::ofstream out(staging / "SKILL.md", std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error shows in the stream test below, and the file
  // is complete before validate_skill_folder reads it.
  out.close();
  if (!out) return fail(errno_text(errno));
  return validate_skill_folder(staging, root, scope, "created", "local", std::nullopt, replace);
}

Status remove_skill(std::string_view id, const std::optional<std::string>& project_path) {
  SkillId sid = VQ_TRY(removable_id(id));
  fs::path root = VQ_TRY(skills_root(sid.scope, project_path));
  fs::path target = root / sid.name;
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec || (!fs::exists(st) && !fs::is_symlink(st))) return fail("Навык не найден");
  // A link is trashed as a link, even a broken one. This has to precede the canonical check, which
  // would follow it to its destination.
  if (fs::is_symlink(st)) return move_to_trash(target);
  if (!fs::is_directory(st)) return fail("Навык не найден");
  fs::path ctarget = fs::canonical(target, ec);
  if (ec) return fail(ec.message());
  fs::path croot = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  if (!ctarget.has_parent_path() || ctarget.parent_path() != croot) return fail("Навык находится вне папки навыков");
  return move_to_trash(target);
}

Json list_installed_skill_sources(const std::optional<std::string>& project_path) {
  Json out = Json::array();
  for (const char* scope : {"project", "personal"}) {
    auto root = skills_root(scope, project_path);
    // Without a project the project scope has no root; personal skills are still listed.
    if (!root) continue;
    std::error_code ec;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = name_text(it->path());
      if (name.starts_with(".") || !is_file(it->path() / "SKILL.md")) continue;
      // Stays null when the marker is absent, malformed or has no string source, so the skill is
      // listed anyway.
      Json source = nullptr;
      if (auto text = read_whole(it->path() / ".velquin-source.json")) {
        auto marker = parse_json(*text);
        if (marker && marker->is_object() && marker->contains("source") && (*marker)["source"].is_string())
          source = (*marker)["source"];
      }
      out.push_back({{"id", std::string(scope) + ":" + name}, {"folder", name}, {"scope", scope}, {"source", source}});
    }
  }
  return out;
}

}  // namespace velquin::extensions
