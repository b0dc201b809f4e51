/*
 * Runs git as a child process and reads from its output the repository's top folder, a commit id,
 * and the refs with a proposed base. capture_git does the process work: it spawns the child, lets
 * pump move the bytes, and only then waits for the exit code. run_git_review builds on it and
 * turns a non-zero exit into an error, so a caller that needs raw bytes or the exit code itself
 * uses capture_git directly. git_refs first moves from the given path to the repository's top
 * folder and makes its git calls there.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lib/shell/env/env.h"
#include "project_review/project_review.h"
#include "workbench/workbench.h"

namespace velquin::project_review {

namespace {

// Takes the descriptor by reference and sets it to -1, so a second close does nothing and pump can
// tell from the value alone which pipes are still open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Feeds the input and drains both outputs at once, so that neither pipe fills while git waits.
void pump(platform::ChildProcess& child, std::string_view input, Captured& got) {
  std::size_t written = 0;
  // With nothing to send, the pipe is closed at once, so that git reads end of file instead of
  // waiting for input.
  if (input.empty()) close_fd(child.stdin_fd);
  char buf[65536];
  while (child.stdout_fd >= 0 || child.stderr_fd >= 0 || child.stdin_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // The array is rebuilt on each pass from the pipes still open, so a finished one is no longer
    // polled.
    if (child.stdin_fd >= 0) fds[n++] = {child.stdin_fd, POLLOUT, 0};
    if (child.stdout_fd >= 0) fds[n++] = {child.stdout_fd, POLLIN, 0};
    if (child.stderr_fd >= 0) fds[n++] = {child.stderr_fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == child.stdin_fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno == EINTR) continue;
        // A failed write, for example after git has closed its input early, ends only the feeding.
        // The loop goes on reading, so git's error text is still collected.
        if (w <= 0 || written == input.size()) close_fd(child.stdin_fd);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // Zero is end of file and a negative count an error; both close only this pipe, and the loop
      // ends once all three are -1.
      if (r <= 0) {
        close_fd(fd == child.stdout_fd ? child.stdout_fd : child.stderr_fd);
        continue;
      }
      (fd == child.stdout_fd ? got.out : got.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
}

}  // namespace

Result<Captured> capture_git(const fs::path& folder, const std::vector<std::string>& args,
                             const std::optional<std::string>& input) {
  platform::SpawnSpec spec = workbench::git_command(folder, args);
  spec.in = input ? platform::Stdio::Pipe : platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  platform::ChildProcess child = VQ_TRY(platform::spawn_process(spec));
  if (input && child.stdin_fd < 0) {
    platform::end_process_tree(child);
    return fail("git apply: stdin недоступен");
  }
  Captured got;
  pump(child, input ? std::string_view(*input) : std::string_view(), got);
  // The wait comes after the outputs are drained: a child blocked on a full pipe would never exit.
  got.code = platform::wait_child(child);
  return got;
}

Result<std::string> run_git_review(const fs::path& folder, const std::vector<std::string>& args) {
  Captured got = VQ_TRY(capture_git(folder, args));
  if (got.code != 0) return fail(trim_unicode(lossy_utf8(got.err)));
  return lossy_utf8(got.out);
}

Result<fs::path> review_toplevel(std::string_view path) {
  fs::path root = VQ_TRY(workbench::check_project_root(path));
  std::string out = VQ_TRY(run_git_review(root, {"rev-parse", "--show-toplevel"}));
  return fs::path(trim_unicode(out));
}

Result<std::string> verify_commit(const fs::path& toplevel, std::string_view revision) {
  // --end-of-options keeps a revision that starts with a dash from being read as an option.
  // ^{commit} follows an annotated tag to its commit and makes git fail for an object that leads
  // to none.
  std::string out = VQ_TRY(run_git_review(toplevel, {"rev-parse", "--verify", "--end-of-options",
                                                     std::string(revision) + "^{commit}"}));
  return trim_unicode(out);
}

// The order of the candidates decides, not the order of the refs: with feature, main and
// origin/main on branch feature the result is origin/main. On main with the refs dev and main, the
// candidate main is skipped and the second loop gives dev.
std::optional<std::string> choose_base(const std::vector<std::string>& refs, std::string_view branch) {
  for (std::string_view candidate : {"origin/main", "origin/master", "main", "master"}) {
    if (candidate == branch) continue;
    for (const auto& r : refs)
      if (r == candidate) return r;
  }
  for (const auto& r : refs)
    if (r != branch) return r;
  return std::nullopt;
}

Result<Json> git_refs(std::string_view path) {
  fs::path top = VQ_TRY(review_toplevel(path));
  std::string listing =
      VQ_TRY(run_git_review(top, {"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes"}));
  // symbolic-ref fails on a detached HEAD. That is not an error here: the branch is then reported
  // as HEAD.
  auto head = run_git_review(top, {"symbolic-ref", "--short", "HEAD"});
  std::string branch = head ? trim_unicode(*head) : "HEAD";
  std::vector<std::string> refs;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t lf = listing.find('\n', start);
    std::size_t end = lf == std::string::npos ? listing.size() : lf;
    std::string line = listing.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.ends_with("/HEAD")) refs.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  auto base = choose_base(refs, branch);
  return Json{{"branch", branch}, {"refs", refs}, {"base", base ? Json(*base) : Json(nullptr)}};
}

}  // namespace velquin::project_review
