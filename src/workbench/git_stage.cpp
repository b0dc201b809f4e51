/*
 * Changes the index and work tree by running git: applies one hunk, stages, unstages or reverts a
 * file, and sets up a new repository. The hunk and file operations first get the top folder from
 * require_git_repo and run there, so file names are relative to that top and not to the project
 * folder. A hunk is checked, wrapped in a patch header for its file and piped to git apply. Which
 * command unstages or reverts a file depends on whether HEAD or the index knows it.
 */
#include <unistd.h>

#include "lib/shell/env/env.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

bool valid_header(std::string_view line) {
  // The search for the closing " @@" starts at the minus sign, so the opening marker can't be
  // taken for it. "@@ -1,2 +1,3 @@ name" passes; the numbers themselves are left to git.
  return line.size() >= 4 && line.starts_with("@@ -") && line.substr(3).find(" @@") != std::string_view::npos;
}

// Accepts one header followed by body lines only. A second "@@" line is refused because '@' is not
// an allowed first character, and so is a "diff --git" line. Empty lines are let through.
Status check_hunk(std::string_view hunk) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line break adds no empty line, because the loop ends when `start` reaches the size.
  while (start < hunk.size()) {
    std::size_t lf = hunk.find('\n', start);
    std::string_view line = hunk.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The CR is dropped only for this check. The hunk goes to git as received, so CRLF files keep
    // their line endings in the patch.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (lines.empty() || !valid_header(lines[0])) return fail("неверный фрагмент изменений");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l[0] != ' ' && l[0] != '+' && l[0] != '-' && l[0] != '\\') return fail("неверный фрагмент изменений");
  }
  return {};
}

// "--cached" limits the change to the index and "-R" applies the hunk backwards. Revert uses "-R"
// alone, so it changes the work tree and leaves the index as it is.
Result<std::vector<std::string>> hunk_options(std::string_view action) {
  if (action == "stage") return std::vector<std::string>{"--cached"};
  if (action == "unstage") return std::vector<std::string>{"--cached", "-R"};
  if (action == "revert") return std::vector<std::string>{"-R"};
  return fail("неизвестное действие");
}

// A side's name as git writes it in a patch: C-quoted when it holds a quote, a backslash or a
// control character, so that a name with a line break cannot add lines of its own to the patch.
std::string patch_name(std::string_view side, std::string_view file) {
  std::string name = std::string(side) + std::string(file);
  bool plain = std::none_of(name.begin(), name.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // control characters. Letters outside ASCII are therefore kept as they are.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
  });
  if (plain) return name;
  std::string out = "\"";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Three octal digits keep the escape apart from a digit that follows: byte 0x01 before "7"
        // becomes \0017, read back as \001 and then 7.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\{:03o}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::string one_file_patch(std::string_view file, std::string_view hunk) {
  std::string a = patch_name("a/", file), b = patch_name("b/", file);
  std::string patch = "diff --git " + a + " " + b + "\n--- " + a + "\n+++ " + b + "\n";
  patch.append(hunk);
  // git apply rejects a patch whose last line is cut short, so a missing line break is added.
  // back() is valid even for an empty hunk, since the header is already there.
  if (patch.back() != '\n') patch += '\n';
  return patch;
}

Result<Json> as_true(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(true);
}

// Init's own runner: no --no-optional-locks, and its own text when git cannot start.
Status run_git_checked(const fs::path& folder, const std::vector<std::string>& args) {
  auto spec = git_command(folder, args);
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Null;
  spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return fail("git не найден — установите его, чтобы видеть изменения");
  // The error text is drained before waiting. Waiting first could hang, with git blocked on a full
  // pipe and this process blocked on git.
  auto err = read_up_to(child->stderr_fd, std::numeric_limits<std::size_t>::max());
  platform::close_child_pipes(*child);
  int status = platform::wait_child(*child);
  if (status == 0) return {};
  return fail(trim_unicode(decode_lossy(err.value_or(""))));
}

// HOME is made canonical before the comparison, so a HOME that is a link still matches the folder
// it leads to. With HOME unset or empty, only the root folder is recognised.
bool is_home_or_root(const fs::path& folder) {
  if (folder == folder.root_path()) return true;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::error_code ec;
  fs::path h = fs::canonical(home, ec);
  return !ec && h == folder;
}

// Removes the entry that `file` names, never the target of a link: deleting an untracked link
// must not delete the (possibly tracked) file it points to.
Status remove_named_entry(const fs::path& top, std::string_view file) {
  // "a/b/c.txt" splits into the parent "a/b/" and the name "c.txt"; a bare "c.txt" leaves the
  // parent empty, which means the top folder. Only the parent is resolved, so a link in the last
  // place stays unfollowed.
  auto names = relative_names(file).value_or(std::vector<std::string>{});
  if (names.empty()) return fail("это папка, а не файл");
  std::string name = names.back();
  names.pop_back();
  std::string parent_rel;
  for (const auto& n : names) parent_rel += n + "/";
  fs::path base = VQ_TRY(resolve_project_file(top, ""));
  fs::path parent = VQ_TRY(resolve_project_file(top, parent_rel));
  VQ_TRY_STATUS(refuse_git_dir(parent / name));
  UniqueFd dir = VQ_TRY(open_dir_in(base, parent));
  // Works from the opened parent folder, so renaming that folder's path afterwards doesn't
  // redirect the removal. With flags 0, unlinkat refuses to remove a directory.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<Json> workbench_apply_hunk(std::string_view folder, std::string_view file, std::string_view hunk,
                                  std::string_view action) {
  fs::path top = VQ_TRY(require_git_repo(folder, file));
  VQ_TRY_STATUS(check_hunk(hunk));
  auto options = VQ_TRY(hunk_options(action));
  std::vector<std::string> args = {"apply", "--whitespace=nowarn"};
  args.insert(args.end(), options.begin(), options.end());
  // "-" makes git apply read the patch from standard input.
  args.push_back("-");
  auto applied = run_git_with_input(top, args, one_file_patch(file, hunk));
  if (!applied) return fail("не удалось применить: " + applied.error().message);
  return Json(true);
}

Result<Json> workbench_stage_file(std::string_view folder, std::string_view file, bool staged) {
  fs::path top = VQ_TRY(require_git_repo(folder, file));
  std::string spec = literal_pathspec(file);
  // "-A" lets a deleted file be staged too, as a removal.
  if (staged) return as_true(run_git_with_input(top, {"add", "-A", "--", spec}, std::nullopt));
  // Reset needs a commit to take the old entry from. Before the first commit the entry is removed
  // from the index instead, and the file stays on disk.
  if (run_git(top, {"rev-parse", "--verify", "--quiet", "HEAD"}))
    return as_true(run_git_with_input(top, {"reset", "--quiet", "HEAD", "--", spec}, std::nullopt));
  return as_true(run_git_with_input(top, {"rm", "--cached", "--quiet", "--", spec}, std::nullopt));
}

Result<Json> workbench_revert_file(std::string_view folder, std::string_view file) {
  fs::path top = VQ_TRY(require_git_repo(folder, file));
  std::string spec = literal_pathspec(file);
  // The order of the three cases matters. A file in HEAD comes back in both index and work tree,
  // even if its deletion was staged and the index no longer lists it. One known only to the index
  // is removed from there and from disk; "-f" is needed because its content is in no commit. What
  // remains is untracked and is deleted directly.
  if (run_git(top, {"cat-file", "-e", "HEAD:" + std::string(file)}))
    return as_true(run_git_with_input(top, {"checkout", "HEAD", "--", spec}, std::nullopt));
  if (run_git(top, {"ls-files", "--error-unmatch", "--", spec}))
    return as_true(run_git_with_input(top, {"rm", "-f", "--quiet", "--", spec}, std::nullopt));
  fs::path resolved = VQ_TRY(resolve_project_file(top, file));
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) return fail("это папка, а не файл");
  VQ_TRY_STATUS(remove_named_entry(top, file));
  return Json(true);
}

Result<Json> workbench_git_init(std::string_view folder) {
  fs::path root = VQ_TRY(check_project_root(folder));
  // A repository found above the folder counts as well, so no nested one is created.
  if (git_toplevel(root)) return Json{{"initialized", false}, {"committed", false}};
  // Must come before init, since the later "add -A" would take in the entire home folder.
  if (is_home_or_root(root)) return fail("это вся домашняя папка — выберите для проекта отдельную папку");
  VQ_TRY_STATUS(run_git_checked(root, {"init", "--quiet"}));
  bool committed = false;
  auto email = run_git(root, {"config", "user.email"});
  // Git can't commit without an identity, so an empty email skips the first commit. A failed add
  // or commit is not an error either: the answer then has `initialized` true and `committed`
  // false.
  if (email && !trim_unicode(*email).empty() && run_git_checked(root, {"add", "-A"}))
    committed = run_git_checked(root, {"commit", "--quiet", "--no-verify", "-m", "Начальное состояние проекта"}).has_value();
  return Json{{"committed", committed}, {"initialized", true}};
}

}  // namespace velquin::workbench
