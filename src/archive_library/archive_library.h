// libarchive, mapped on the first archive instead of at start-up: every function the core's archive
// readers and writers call, bound once for the whole process.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/base.h"

namespace velquin::archive_library {

#define VELQUIN_ARCHIVE_FUNCTIONS(X)                                                                     \
  X(entry_filetype) X(entry_free) X(entry_hardlink) X(entry_mtime) X(entry_new) X(entry_pathname)         \
  X(entry_perm) X(entry_set_filetype) X(entry_set_hardlink) X(entry_set_mtime) X(entry_set_pathname)      \
  X(entry_set_perm) X(entry_set_size) X(entry_size) X(error_string) X(read_data) X(read_data_block)       \
  X(read_free) X(read_new) X(read_next_header) X(read_open_filename) X(read_open_memory)                  \
  X(read_support_filter_gzip) X(read_support_format_raw) X(read_support_format_tar)                       \
  X(read_support_format_zip) X(write_close) X(write_data) X(write_data_block) X(write_disk_new)           \
  X(write_disk_set_options) X(write_finish_entry) X(write_free) X(write_header) X(write_new) X(write_open) \
  X(write_set_bytes_in_last_block) X(write_set_format_zip)

// `api.read_new` is `archive_read_new`, and so on for each function named above.
struct ArchiveApi {
#define VELQUIN_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name;
  VELQUIN_ARCHIVE_FUNCTIONS(VELQUIN_ARCHIVE_MEMBER)
#undef VELQUIN_ARCHIVE_MEMBER
};

// The library's functions, or why it could not be mapped (asked again, the same answer).
const Result<ArchiveApi>& archive_api();

}  // namespace velquin::archive_library
