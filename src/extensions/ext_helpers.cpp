/*
 * Path, file and settings helpers shared by the skill and plugin code. The path tests take an
 * error code instead of throwing, so a path that cannot be examined answers false, while reading
 * and writing hand back their errors as results. The last two functions make name suffixes and
 * read the download hosts from the environment.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "extensions/ext_internal.h"

namespace velquin::extensions::detail {

std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().string()); }
std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool exists_or_link(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(fs::status(p, ec))) return true;
  // status() follows links and reports a dangling one as missing, so the name itself is examined
  // next.
  return fs::exists(fs::symlink_status(p, ec)) || fs::is_symlink(fs::symlink_status(p, ec));
}

// Whole components are compared, so "/a/bc" is not within "/a/b". Neither path is resolved here:
// links and ".." count as they are written.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a final "/" of the folder
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

Result<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is tested. An empty file sets the fail bit on `ss`, as nothing was
  // inserted, and must still give an empty string.
  if (in.bad()) return fail(errno_text(errno));
  return ss.str();
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Invalid UTF-8 is replaced, where the default handler would throw.
std::string pretty_json(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// For base "/t" and folder "/t/a/b" this tests "/t/a" and then "/t/a/b". The base itself is not
// tested, and parts that do not exist yet pass.
Status refuse_linked_folder(const fs::path& base, const fs::path& folder, std::string_view label) {
  fs::path at = base, rel;
  for (const auto& part : folder.lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    rel /= part;
    if (is_link(at)) return fail(fmt::format("Папка {} — символическая ссылка: {}", label, path_text(rel)));
  }
  return {};
}

Status write_tree_file(const fs::path& path, std::string_view text) {
  using fs::perms;
  return atomic_write_file(path, text, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

}  // namespace velquin::extensions::detail

namespace velquin::extensions {

std::string unique_suffix() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  long long n = ns.count() < 0 ? 0 : ns.count();
  return fmt::format("{}-{}", static_cast<long long>(::getpid()), n);
}

// A variable that is blank or holds only slashes leaves the default in place. Final slashes are
// cut because the URL is built with a slash after the base.
GitHubHosts github_hosts() {
  GitHubHosts h;
  auto base = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name)) {
      std::string t = trim_unicode(v);
      while (!t.empty() && t.back() == '/') t.pop_back();
      if (!t.empty()) into = t;
    }
  };
  base("VELQUIN_GITHUB_ARCHIVE_URL", h.archive_base);
  base("VELQUIN_GITHUB_RAW_URL", h.raw_base);
  return h;
}

}  // namespace velquin::extensions
