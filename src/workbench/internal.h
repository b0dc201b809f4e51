// Internal to the workbench: text helpers and descriptor-based confined I/O shared by its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workbench/workbench.h"

namespace velquin::workbench::detail {

using workbench::UniqueFd;

// Text -------------------------------------------------------------------------------------------

bool is_blank_unicode(std::string_view s);
// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// How many leading bytes can go out now: all of them, unless the only fault is a character cut
// off at the end, which then waits for the next read.
std::size_t sendable_prefix(std::string_view bytes);
// Length of the longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t utf8_floor(std::string_view s, std::size_t limit);
// Lines split at LF; a final LF starts no further line; one CR before each LF dropped.
std::vector<std::string_view> split_lines(std::string_view text);
// Number of LF bytes, plus one when the text is not empty and does not end with LF.
std::uint64_t count_lines(std::string_view text);
bool looks_binary_bytes(std::string_view bytes);
// An unsigned decimal with one optional leading "+"; nothing on any other text or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);
// A path as text with U+FFFD for what is not UTF-8.
std::string path_text(const fs::path& p);
// The full Unicode lower-case mapping, independent of the user's locale.

// Paths -------------------------------------------------------------------------------------------

// The ordinary names of a relative path ("." and empty pieces dropped), or nothing when the path
// is absolute or holds "..".
std::optional<std::vector<std::string>> relative_names(std::string_view relative);
bool lies_inside(const fs::path& resolved, const fs::path& root);
// The real location of an open descriptor.
Result<fs::path> fd_path(int fd);
using velquin::os_error;
std::string os_error(const std::error_code& ec);

// Confined I/O --------------------------------------------------------------------------------------

using workbench::open_dir_in;
using workbench::open_entry_in;
using workbench::read_up_to;
// Refuses a real path with a ".git" name in it: files there tell git which commands to run.
Status refuse_git_dir(const fs::path& real);

inline constexpr std::string_view kOutside = "путь вне папки проекта";
inline constexpr std::string_view kInsideGit = "файлы внутри .git изменять нельзя";

Status write_all_fd(int fd, std::string_view bytes);

}  // namespace velquin::workbench::detail
