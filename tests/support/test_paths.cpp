#include "support/test_paths.h"

namespace velquin::test {
// String literals: constant-initialised, so tests may use them in their own static objects.
constinit const char* const kSourceDir = VELQUIN_TEST_SOURCE_DIR_TEXT;
constinit const char* const kBinary = VELQUIN_TEST_BINARY_TEXT;
constinit const char* const kStoreWriter = VELQUIN_TEST_STORE_WRITER_TEXT;
constinit const char* const kJobRecordWriter = VELQUIN_TEST_JOB_RECORD_WRITER_TEXT;
}  // namespace velquin::test
