/*
 * Saves an exported drawing, passed as base64, into the user's Downloads folder. The name is
 * cleaned and the data decoded before the disk is touched. Existing files are kept: a taken name
 * gets a number, and the path actually used is returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cloud_workspace/cloud_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::cloud_workspace {

namespace {


// Covers the C0 controls, DEL and the C1 range up to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct NameParts {
  std::string stem;
  std::string suffix;  // "." and the extension, or empty
};

// Splits at the last dot, so "a.tar.gz" gives "a.tar" and ".gz" and a number lands before the
// final extension.
NameParts split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Something at the path, a dangling link included: the write never follows a link.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Creates the file only when nothing is there; EEXIST means another entry came first.
Result<bool> write_new_file(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(os_error(errno));
  }
  if (int err = write_fully(fd, bytes)) {
    ::close(fd);
    return fail(os_error(err));
  }
  // A delayed write error can surface at close, so it counts as a failed save. EINTR is not
  // treated as one.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
  return true;
}

}  // namespace

std::string sanitize_export_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(name, i, cp);
    if (n == 0) {
      // A byte that doesn't decode as UTF-8 is copied as it is, and the scan moves on by one.
      out += name[i++];
      continue;
    }
    // Separators and controls become "_", so "a/b:c" turns into "a_b_c" and can't name another
    // folder.
    if (cp == '/' || cp == ':' || cp == '\\' || is_control(cp)) out += '_';
    else out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

Result<std::string> save_draw_export(std::string_view file_name, std::string_view data_base64) {
  std::string name = trim_unicode(sanitize_export_file_name(file_name));
  // Leading dots are dropped, so the result is not a hidden file, and "." or ".." ends up empty
  // and is refused.
  std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty()) return fail("File name is required");
  std::string bytes = VQ_TRY(base64_decode_canonical(trim_unicode(data_base64)));

  fs::path folder = shell::home_dir() / "Downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));

  NameParts parts = split_name(name);
  fs::path target = folder / name;
  // Tries "plan.png", then "plan (2).png", "plan (3).png" and so on. If another program takes the
  // name between the check and the write, write_new_file returns false and the next number is
  // tried; other errors end the loop.
  for (std::uint64_t number = 2;; ++number) {
    if (!entry_exists(target)) {
      bool written = VQ_TRY(write_new_file(target, bytes));
      if (written) return lossy_utf8(target.string());
    }
    target = folder / fmt::format("{} ({}){}", parts.stem, number, parts.suffix);
  }
}

}  // namespace velquin::cloud_workspace
