/*
 * Creates a git worktree on a new branch at HEAD beside the repository and carries the uncommitted
 * state into it: staged changes, unstaged changes, and untracked files that are not ignored. All
 * of this is read into memory before `git worktree add` runs, so a failure up to that point leaves
 * no worktree behind. The copying then follows a fixed order, staged patch, unstaged patch, new
 * files. If it fails, the new worktree stays in place and the error names its path. The returned
 * path is the counterpart of the given one, so a subfolder of the repository leads to the same
 * subfolder of the worktree.
 */
#include <fstream>

#include "lib/shell/env/env.h"
#include "project_review/project_review.h"
#include "workbench/workbench.h"

namespace velquin::project_review {

namespace {

struct UntrackedFile {
  std::string relative;
  std::string content;
  // Set again on the copy by write_copy, so that an executable script stays executable.
  fs::perms perms;
};

std::string sys_text(const std::error_code& ec) { return workbench::error_to_string(ec); }

// Judges the text alone, by whole components: a/../b is refused although it would stay within the
// folder, while a..b passes.
bool is_plain_relative(std::string_view entry) {
  fs::path p{std::string(entry)};
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Compares components, not characters: /w/app-chat is not inside /w/app, though it begins with the
// same text. A path counts as inside itself. Nothing is resolved here, so links are only accounted
// for when both arguments are canonical.
bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<UntrackedFile> gather_one(const fs::path& top, std::string_view entry, std::uint64_t& total) {
  if (!is_plain_relative(entry)) return fail("неверный путь нового файла");
  fs::path full = top / std::string(entry);
  std::error_code ec;
  // symlink_status looks at the entry itself, while status further down follows links and could
  // never report one.
  fs::file_status own = fs::symlink_status(full, ec);
  if (ec) return fail(sys_text(ec));
  if (fs::is_symlink(own)) return fail("Новые символические ссылки нельзя перенести автоматически.");
  fs::path canonical = fs::canonical(full, ec);
  if (ec) return fail(sys_text(ec));
  fs::path canonical_top = fs::canonical(top, ec);
  if (ec) return fail(sys_text(ec));
  // The entry is no link at this point, but a folder above it may be one; comparing the canonical
  // paths catches a file that really lies elsewhere.
  if (!inside(canonical, canonical_top)) return fail("новый файл находится вне проекта");
  fs::file_status st = fs::status(full, ec);
  if (ec) return fail(sys_text(ec));
  std::uintmax_t size = fs::file_size(full, ec);
  if (ec) return fail(sys_text(ec));
  // The caller passes the same total for each entry, so the limit holds for the sum of the new
  // files. It is tested before this file is read into memory: of two files of 60000000 bytes, the
  // first passes and the second fails.
  total += size;
  if (total > kUntrackedLimit) return fail("Новые файлы превышают 100 МБ. Сначала сохраните их в Git.");
  auto content = read_file(full);
  if (!content) return fail(content.error());
  return UntrackedFile{std::string(entry), std::move(*content), st.permissions()};
}

Result<std::vector<UntrackedFile>> gather_untracked(const fs::path& top, std::string_view listing) {
  std::vector<UntrackedFile> files;
  std::uint64_t total = 0;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nul = listing.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? listing.size() : nul;
    std::string_view entry = listing.substr(start, end - start);
    // If the last name has no terminating NUL, end is the size of the listing and start moves past
    // it, which ends the loop.
    start = end + 1;
    if (entry.empty()) continue;
    files.push_back(VQ_TRY(gather_one(top, entry, total)));
  }
  return files;
}

Status git_apply_index(const fs::path& worktree, const std::string& patch, bool index) {
  // git apply exits with an error when its input holds no patch, so having no changes must be
  // handled before the call.
  if (patch.empty()) return {};
  std::vector<std::string> args = {"apply", "--binary"};
  // With --index the patch changes both the index and the files; without it, only the files.
  if (index) args.push_back("--index");
  Captured got = VQ_TRY(capture_git(worktree, args, patch));
  if (got.code != 0) return fail(trim_unicode(lossy_utf8(got.err)));
  return {};
}

Status write_copy(const fs::path& worktree, const UntrackedFile& file) {
  fs::path target = worktree / file.relative;
  std::error_code ec;
  if (!target.has_parent_path()) return fail("неверный путь файла");
  // canonical fails on a path that does not exist, so the folders are created before the parent is
  // resolved and compared. The file itself is opened only after that comparison.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(sys_text(ec));
  fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return fail(sys_text(ec));
  fs::path canonical_tree = fs::canonical(worktree, ec);
  if (ec) return fail(sys_text(ec));
  if (!inside(parent, canonical_tree)) return fail("папка нового файла находится вне рабочего дерева");
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail(errno_text(errno));
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    // Closing here flushes the buffer while the stream's state can still be tested; a failure in
    // the destructor, for example on a full disk, would go unnoticed.
    out.close();
    if (!out) return fail(errno_text(errno));
  }
  fs::permissions(target, file.perms, ec);
  if (ec) return fail(sys_text(ec));
  return {};
}

// The staged patch leads from HEAD to the index and the unstaged one from the index to the files,
// so the second fits only on top of the first. Only the staged patch goes into the index, which
// keeps the division between staged and unstaged work in the new worktree.
Status copy_worktree_changes(const fs::path& worktree, const std::string& staged, const std::string& unstaged,
                             const std::vector<UntrackedFile>& files) {
  VQ_TRY_STATUS(git_apply_index(worktree, staged, true));
  VQ_TRY_STATUS(git_apply_index(worktree, unstaged, false));
  for (const auto& f : files) VQ_TRY_STATUS(write_copy(worktree, f));
  return {};
}

// A patch is carried as git wrote it: a file that is not UTF-8 must reach the worktree unchanged.
Result<std::string> patch_bytes(const fs::path& top, const std::vector<std::string>& args) {
  Captured got = VQ_TRY(capture_git(top, args));
  if (got.code != 0) return fail(trim_unicode(lossy_utf8(got.err)));
  return std::move(got.out);
}

std::string stamp_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace

std::string worktree_partial_error(const fs::path& worktree, std::string_view error) {
  return fmt::format("Рабочее дерево создано в {}, но копирование не завершено: {}. Исходный проект сохранён.",
                     lossy_utf8(worktree.string()), error);
}

Result<Json> create_review_worktree(std::string_view path) {
  fs::path top = VQ_TRY(review_toplevel(path));
  // Only the success of this call matters: a repository without a commit stops here, since the new
  // worktree has to start from HEAD.
  VQ_TRY(verify_commit(top, "HEAD"));
  // --binary puts the contents of binary files into the patch, which git apply needs to recreate
  // them. --no-renames writes a rename as a deletion and an addition.
  std::string staged = VQ_TRY(patch_bytes(top, {"diff", "--cached", "--binary", "--no-renames", "--"}));
  std::string unstaged = VQ_TRY(patch_bytes(top, {"diff", "--binary", "--no-renames", "--"}));
  // Raw bytes: the listing's names must not pass through a lossy decoding.
  Captured listing = VQ_TRY(capture_git(top, {"ls-files", "--others", "--exclude-standard", "-z"}));
  if (listing.code != 0) return fail(trim_unicode(lossy_utf8(listing.err)));
  std::vector<UntrackedFile> files = VQ_TRY(gather_untracked(top, listing.out));
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0)
    return fail("second time provided was later than self");
  // One stamp serves both names, so that the folder and its branch carry the same number.
  std::string t = stamp_now();
  std::string branch = "codex/chat-" + t;
  // The worktree is placed beside the top folder, so a repository at the file system's root has no
  // place for it.
  if (!top.has_parent_path() || top.parent_path() == top || !top.has_relative_path())
    return fail("не найдена родительская папка");
  std::string name = lossy_utf8(top.filename().string()) + "-chat-" + t;
  fs::path worktree = top.parent_path() / name;
  // The name was decoded above, so only the parent folder can still hold bytes that are not UTF-8.
  // Such a path is refused before git creates anything.
  if (lossy_utf8(worktree.string()) != worktree.string()) return fail("неверный путь рабочего дерева");
  VQ_TRY(run_git_review(top, {"worktree", "add", "-b", branch, worktree.string(), "HEAD"}));
  if (auto copied = copy_worktree_changes(worktree, staged, unstaged, files); !copied)
    return fail(worktree_partial_error(worktree, copied.error().message));
  fs::path project = VQ_TRY(workbench::check_project_root(path));
  std::error_code ec;
  fs::path canonical_top = fs::canonical(top, ec);
  if (ec || !inside(project, canonical_top)) return fail("prefix not found");
  // With the top /w/app and the project /w/app/web, rel is web and the result is the folder web in
  // the new worktree. When the project is the top itself, rel is "." and the worktree is returned
  // as it is.
  fs::path rel = project.lexically_relative(canonical_top);
  fs::path result = rel.empty() || rel == "." ? worktree : worktree / rel;
  return Json{{"path", result.string()}, {"branch", branch}};
}

}  // namespace velquin::project_review
