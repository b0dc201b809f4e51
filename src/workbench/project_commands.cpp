/*
 * Serves the page's requests about a project folder: reading its AGENTS.md, showing the folder,
 * opening a document in a system application and choosing a folder. The two that reach a file
 * resolve symbolic links first and then test the real location, so a link cannot lead outside the
 * project unnoticed. Failures come back as messages for the user, and a JSON null stands for
 * success without data or for an absent AGENTS.md.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/shell/env/env.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

constexpr std::uint64_t kAgentsMdLimit = 32768;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives "pdf" for "Report.PDF". The empty result for a missing or non-UTF-8 extension matches no
// entry in opens_in_system_app, so such files are refused.
std::string document_extension(const fs::path& p) {
  std::string name = p.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return "";
  return lower_unicode(ext);
}

bool opens_in_system_app(std::string_view ext) {
  for (std::string_view e : {"docx", "xlsx", "pptx", "doc", "odt", "rtf", "xls", "ods", "csv", "tsv", "ppt", "odp", "pdf", "zip"})
    if (ext == e) return true;
  return false;
}

}  // namespace

Result<Json> read_agents_md(std::string_view folder) {
  fs::path path{std::string(folder)};
  if (!path.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  fs::path candidate = path / "AGENTS.md";
  if (!is_regular(candidate)) return Json(nullptr);
  std::error_code ec;
  fs::path file = fs::canonical(candidate, ec);
  if (ec) return fail("не удалось открыть AGENTS.md: " + os_error(ec));
  fs::path dir = fs::canonical(path, ec);
  if (ec) return fail("не удалось открыть папку проекта: " + os_error(ec));
  // The real file must sit directly in the real folder: a link to a sibling file passes, one into
  // a subfolder does not.
  if (!file.has_parent_path() || file.parent_path() != dir) return fail("AGENTS.md ведёт за пределы папки проекта");
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check above.
  auto fd = open_entry_in(dir, file, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error().message);
  struct stat st {};
  // Measures the opened file itself, whatever the name points to by now. A size of exactly 32768
  // bytes is accepted.
  if (::fstat(fd->get(), &st) != 0) return fail(os_error(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kAgentsMdLimit)
    return fail(fmt::format("AGENTS.md слишком велик: {} байт, допустимо не больше {}", size, kAgentsMdLimit));
  auto text = read_up_to(fd->get(), kAgentsMdLimit + 1);
  if (!text) return fail("не удалось прочитать AGENTS.md: " + text.error().message);
  if (!valid_utf8(*text)) return fail("не удалось прочитать AGENTS.md: " + os_error(EILSEQ));
  return Json(*text);
}

// Surrounding whitespace is trimmed before the checks, and the trimmed text is what gets opened.
Result<Json> project_reveal(platform::Shell& shell, std::string_view folder) {
  std::string trimmed = trim_unicode(folder);
  fs::path path(trimmed);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_directory(path, ec)) return fail("Папка проекта не найдена");
  VQ_TRY_STATUS(shell.open_url(trimmed));
  return Json(nullptr);
}

Result<Json> open_project_file(platform::Shell& shell, std::string_view folder, std::string_view relative) {
  fs::path root = VQ_TRY(check_project_root(folder));
  // Refuses absolute paths and ".." before the disk is touched; links are handled by the canonical
  // path below.
  if (relative.empty() || !relative_names(relative)) return fail(std::string(kOutside));
  std::error_code ec;
  fs::path resolved = fs::canonical(root / std::string(relative), ec);
  if (ec) return fail("файл не найден");
  if (!lies_inside(resolved, root) || !is_regular(resolved)) return fail("файл не найден в папке проекта");
  // The extension is that of the resolved file, so a link named a.pdf that points to run.sh is
  // judged as "sh".
  if (!opens_in_system_app(document_extension(resolved)))
    return fail("этот формат не поддерживает открытие в приложении системы");
  auto opened = shell.open_url(resolved.native());
  if (!opened) return fail("не удалось открыть файл: " + opened.error().message);
  return Json(nullptr);
}

// The page words a dialog's title in the interface's language; one no dialog should show gives way to ours.
static std::string dialog_title(const std::optional<std::string>& asked, std::string ours) {
  auto shown = [](unsigned char ch) { return ch >= 0x20 && ch != 0x7f; };
  // The limit is 200 bytes, about 100 Cyrillic letters. Bytes of 0x80 and above pass, which lets
  // UTF-8 titles through, while control characters do not.
  return asked && !asked->empty() && asked->size() <= 200 && std::ranges::all_of(*asked, shown) ? *asked : ours;
}

Result<Json> project_choose_folder(platform::Shell& shell, const platform::Caller& caller,
                                   const std::optional<std::string>& title) {
  platform::ChooserRequest request;
  request.kind = platform::ChooserKind::Folder;
  request.title = dialog_title(title, "Выберите рабочую папку проекта");
  request.start_folder = shell::home_dir();
  request.owner = caller.window_label;
  return Json(VQ_TRY(platform::choose_path_text(shell, request)));
}

}  // namespace velquin::workbench
