#include <fstream>

#include "project_text/project_text.h"
#include "workbench/workbench.h"

namespace velquin::project_text {

namespace {

constexpr std::size_t kNewTextLimit = 32768;
constexpr std::uintmax_t kEditFileLimit = 2097152;


std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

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

Status overwrite(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(errno_text(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(errno_text(errno));
  return {};
}

}  // namespace

Result<Json> edit_project_file_text(std::string_view path, std::string_view relative, std::string_view old_text,
                                    std::string_view new_text, bool replace_all) {
  if (new_text.size() > kNewTextLimit)
    return fail(fmt::format("Слишком большое содержимое за один вызов ({} КБ, лимит 32 КБ). Запиши файл частями: "
                            "первый вызов mode=\"overwrite\", следующие — mode=\"append\".",
                            (new_text.size() + 1023) / 1024));
  fs::path project = VQ_TRY(require_project_folder(path));
  fs::path target = VQ_TRY(resolve_inside_project(project, relative));
  std::error_code ec;
  std::uintmax_t size = fs::file_size(target, ec);
  if (ec) return fail(workbench::error_to_string(ec));
  if (size > kEditFileLimit) return fail("файл слишком большой для правки");
  auto text = read_file(target);
  if (!text || !valid_utf8(*text)) return fail("файл не текстовый");
  if (old_text.empty()) return fail("не указан текст, который нужно заменить");
  std::string rel(relative);
  std::size_t count = count_occurrences(*text, old_text);
  if (count == 0)
    return fail("текст не найден в " + rel + ". Прочитайте файл заново и скопируйте фрагмент точно, с пробелами и отступами.");
  if (count > 1 && !replace_all)
    return fail(fmt::format("текст встречается в {} {} раз(а). Возьмите фрагмент длиннее, чтобы он был единственным, "
                            "или замените все вхождения.",
                            rel, count));
  std::string updated = replaced(*text, old_text, new_text, replace_all);
  VQ_TRY_STATUS(overwrite(target, updated));
  Json result{{"path", rel},
              {"full", target.string()},
              {"replaced", replace_all ? count : 1},
              {"change", workbench::edit_preview_diff(rel, *text, updated, false)}};
  if (auto syntax = workbench::check_json_syntax(rel, updated)) result["syntax"] = *syntax;
  return result;
}

}  // namespace velquin::project_text
