/*
 * Checks a folder before it is installed, records where it came from, moves replaced or removed
 * folders to a trash folder, and turns a display name into a folder id. During an install the scan
 * comes first and the source marker is written afterwards, so the marker does not count against
 * the scan's limits. Filesystem errors come back as a failed Status with text for the user.
 * Nothing is kept between calls except the transliteration table, which is built on first use.
 */
#include <map>

#include "extensions/ext_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::extensions {

using namespace detail;

namespace {

// A link's target leaves the scanned folder when, walked from the link's own folder, it climbs
// above the top or starts from a root.
bool link_escapes(const fs::path& target, std::size_t depth) {
  std::string t = target.string();
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  // A drive prefix such as "C:" counts as a root even without a slash after it.
  if (t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':') return true;
  // Signed on purpose: the walk has to be able to drop below zero.
  long d = static_cast<long>(depth);
  std::size_t start = 0;
  // Uses <= so that the last part, which has no separator after it, goes through the same steps;
  // start then becomes size + 1 and ends the loop.
  while (start <= t.size()) {
    std::size_t stop = t.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = t.size();
    std::string_view part(t.data() + start, stop - start);
    if (part == "..") {
      // For a link one folder deep, "../x" goes 1, 0, 1 and stays inside, while "../../x" goes 1,
      // 0, -1 and escapes. Testing at each step catches a path that climbs out and comes back in.
      if (--d < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++d;
    }
    start = stop + 1;
  }
  return false;
}

// Keys are lower case, so callers must lower the text first. The hard and soft signs map to an
// empty string: they are found and add nothing, where an unknown character would become a hyphen.
const std::map<char32_t, std::string_view>& cyrillic_latin() {
  static const std::map<char32_t, std::string_view> table = {
      {U'а', "a"}, {U'б', "b"}, {U'в', "v"},  {U'г', "g"},  {U'д', "d"},   {U'е', "e"}, {U'ё', "e"},
      {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"}, {U'й', "y"},  {U'к', "k"},   {U'л', "l"}, {U'м', "m"},
      {U'н', "n"}, {U'о', "o"}, {U'п', "p"},  {U'р', "r"},  {U'с', "s"},   {U'т', "t"}, {U'у', "u"},
      {U'ф', "f"}, {U'х', "h"}, {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"},  {U'щ', "sch"}, {U'ъ', ""},
      {U'ы', "y"}, {U'ь', ""},  {U'э', "e"},  {U'ю', "yu"}, {U'я', "ya"}};
  return table;
}

// Gives "" when there is nothing but hyphens. For "--a-b-" the first kept index is 2 and the last
// is 4, so 3 characters remain: "a-b".
std::string trim_hyphens(std::string s) {
  std::size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of('-') - b + 1);
}

}  // namespace

// Walks the tree with its own stack instead of recursion. Files and links count as entries,
// folders do not, and a total exactly equal to a limit still passes.
Status scan_install_folder(const fs::path& folder, std::string_view label, std::uint64_t most_entries,
                           std::uint64_t most_bytes) {
  std::vector<std::pair<fs::path, fs::path>> stack{{folder, fs::path()}};
  std::uint64_t entries = 0, bytes = 0;
  while (!stack.empty()) {
    // Copies the pair, so popping it and pushing subfolders later cannot invalidate dir and rel.
    auto [dir, rel] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return fail(fmt::format("Не удалось прочитать папку {}: {}", label, ec.message()));
    for (; !ec && it != end; it.increment(ec)) {
      fs::path entry_rel = rel / it->path().filename();
      std::error_code sec;
      // Looks at the link itself rather than its target, so a linked folder is judged as a link
      // and not walked into.
      auto st = fs::symlink_status(it->path(), sec);
      if (sec) return fail(sec.message());
      if (fs::is_symlink(st)) {
        fs::path target = fs::read_symlink(it->path(), sec);
        if (sec) return fail(sec.message());
        // The number of folders between the top and the one holding the link; a link directly in
        // the top folder has depth 0, so a leading ".." already escapes.
        std::size_t depth = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
        if (link_escapes(target, depth))
          return fail(fmt::format("Символическая ссылка выходит за пределы {}: {}", label, path_text(entry_rel)));
        ++entries;
      } else if (fs::is_directory(st)) {
        stack.emplace_back(it->path(), entry_rel);
      } else {
        ++entries;
        bytes += fs::file_size(it->path(), sec);
        if (sec) return fail(sec.message());
      }
      // Tested after each entry, so a huge tree is abandoned as soon as it passes a limit.
      if (entries > most_entries) return fail(fmt::format("Больше {} файлов внутри {}", most_entries, label));
      if (bytes > most_bytes) return fail(fmt::format("Размер {} больше {} МБ", label, most_bytes / 1048576));
    }
  }
  return {};
}

// "Мой Plugin 2" is lowered, "мой" becomes "moy", and each space becomes a hyphen, giving
// "moy-plugin-2". The result can be empty, for example for a name made of punctuation, and the
// caller has to check for that.
std::string folder_id_from_name(std::string_view name) {
  std::string lowered = lower_unicode(trim_unicode(name));
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(lowered, i, cp);
    // A byte that does not decode is skipped alone and treated as a separator, which keeps the
    // loop moving forward.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (cp < 0x80 && std::isalnum(static_cast<int>(cp))) {
      out += static_cast<char>(cp);
    } else if (auto it = cyrillic_latin().find(cp); it != cyrillic_latin().end()) {
      out += it->second;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  out = trim_hyphens(std::move(out));
  // The text is ASCII by now, so cutting at 64 bytes cannot split a character. The cut may land
  // just after a hyphen, hence the second trim.
  if (out.size() > 64) out.resize(64);
  return trim_hyphens(std::move(out));
}

// An unknown commit is stored as null rather than left out, and a clock before the epoch is stored
// as 0.
Status write_source_marker(const fs::path& folder, std::string_view source, std::string_view ref,
                           const std::optional<std::string>& commit) {
  Json marker{{"source", std::string(source)},
              {"ref", std::string(ref)},
              {"commit", commit ? Json(*commit) : Json(nullptr)},
              {"installedAt", std::max<std::int64_t>(0, unix_seconds())}};
  return write_tree_file(folder / ".velquin-source.json", pretty_json(marker));
}

// Renames rather than copies, so a link is moved as a link and its target stays put. If the rename
// fails, as it does across filesystems, the error is returned.
Status move_to_trash(const fs::path& path) {
  fs::path trash = shell::home_dir() / ".quorvanta/trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return fail(fmt::format("Не удалось переместить в Корзину: {}", ec.message()));
  fs::path p = path;
  // A path ending in a slash has no file name; its parent is the same folder without the slash.
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.has_filename() ? name_text(p) : std::string("skill");
  // The suffix keeps two removals of the same name from colliding in the trash.
  fs::rename(path, trash / (name + "-" + unique_suffix()), ec);
  if (ec) return fail(fmt::format("Не удалось переместить в Корзину: {}", ec.message()));
  return {};
}

}  // namespace velquin::extensions
