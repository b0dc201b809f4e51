/*
 * Resolves libarchive's functions by name into one table on first use.
 */
#include "archive_library/archive_library.h"

#include "sonames.h"

namespace velquin::archive_library {

namespace {

Result<ArchiveApi> load_archive_api() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kArchive));
  ArchiveApi api{};
// One missing symbol fails the whole load, so no caller gets a partly filled table.
#define VELQUIN_ARCHIVE_BIND(name) VQ_TRY_STATUS(lib.bind(api.name, "archive_" #name));
  VELQUIN_ARCHIVE_FUNCTIONS(VELQUIN_ARCHIVE_BIND)
#undef VELQUIN_ARCHIVE_BIND
  return api;
}

}  // namespace

const Result<ArchiveApi>& archive_api() {
  // Concurrent first callers wait for a single load; a failure is kept, not retried.
  static const Result<ArchiveApi> api = load_archive_api();
  return api;
}

}  // namespace velquin::archive_library
