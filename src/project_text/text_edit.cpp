/*
 * Replaces an exact fragment of text in one project file and describes the change as JSON. The
 * path is resolved, the file is read through a descriptor and must be valid UTF-8, and the
 * fragment is counted before anything is built. No occurrence, or several without replace_all,
 * ends the call with the file untouched and a message on how to go on. The diff and the JSON
 * syntax check come after the write, so a syntax finding is reported but does not undo the edit.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "project_text/project_text.h"
#include "workbench/workbench.h"

namespace velquin::project_text {

namespace {

constexpr std::size_t kNewTextLimit = 32768;
constexpr std::uintmax_t kEditFileLimit = 2097152;
constexpr std::string_view kOutside = "путь вне папки проекта";
constexpr std::string_view kNotText = "файл не текстовый";


// Counts without overlap, since each step skips the whole needle: "aa" occurs twice in "aaaa", not
// three times. The needle must not be empty, or the search would stay at one position forever;
// edit_project_file_text rejects that beforehand.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Steps exactly as count_occurrences does, so with all set the number of replacements equals the
// count. The search runs over the original text, so inserted text is not searched again: replacing
// a with aa in "aba" gives "aabaa".
std::string replaced(std::string_view text, std::string_view old_text, std::string_view new_text, bool all) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, from)) {
    out.append(text.substr(from, at - from));
    out.append(new_text);
    from = at + old_text.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

// The file's bytes, read by descriptor from the project's own, without following a link that
// was swapped in after the path was resolved. What cannot be read as a file is not text.
Result<std::string> read_target(const fs::path& project, const fs::path& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a named pipe; the fstat
  // check below then rejects it.
  auto fd = workbench::open_entry_in(project, target, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error().message == kOutside ? fail(fd.error().message) : fail(std::string(kNotText));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kNotText));
  if (static_cast<std::uintmax_t>(st.st_size) > kEditFileLimit) return fail("файл слишком большой для правки");
  // Asks for one byte more than the limit, so a file that has grown since fstat is refused instead
  // of being edited in a shortened form.
  auto bytes = workbench::read_up_to(fd->get(), kEditFileLimit + 1);
  if (!bytes) return fail(std::string(kNotText));
  if (bytes->size() > kEditFileLimit) return fail("файл слишком большой для правки");
  return bytes;
}

}  // namespace

Result<Json> edit_project_file_text(std::string_view path, std::string_view relative, std::string_view old_text,
                                    std::string_view new_text, bool replace_all) {
  // The limit counts bytes, not characters, and the message rounds up: 32769 bytes are reported as
  // 33.
  if (new_text.size() > kNewTextLimit)
    return fail(fmt::format("Слишком большое содержимое за один вызов ({} КБ, лимит 32 КБ). Запиши файл частями: "
                            "первый вызов mode=\"overwrite\", следующие — mode=\"append\".",
                            (new_text.size() + 1023) / 1024));
  fs::path project = VQ_TRY(require_project_folder(path));
  fs::path target = VQ_TRY(resolve_inside_project(project, relative));
  std::string text = VQ_TRY(read_target(project, target));
  if (!valid_utf8(text)) return fail(std::string(kNotText));
  if (old_text.empty()) return fail("не указан текст, который нужно заменить");
  std::string rel(relative);
  std::size_t count = count_occurrences(text, old_text);
  if (count == 0)
    return fail("текст не найден в " + rel + ". Прочитайте файл заново и скопируйте фрагмент точно, с пробелами и отступами.");
  if (count > 1 && !replace_all)
    return fail(fmt::format("текст встречается в {} {} раз(а). Возьмите фрагмент длиннее, чтобы он был единственным, "
                            "или замените все вхождения.",
                            rel, count));
  std::string updated = replaced(text, old_text, new_text, replace_all);
  VQ_TRY_STATUS(workbench::replace_file_in(project, target, updated));
  Json result{{"path", rel},
              {"full", target.string()},
              {"replaced", replace_all ? count : 1},
              {"change", workbench::edit_preview_diff(rel, text, updated, false)}};
  if (auto syntax = workbench::check_json_syntax(rel, updated)) result["syntax"] = *syntax;
  return result;
}

}  // namespace velquin::project_text
