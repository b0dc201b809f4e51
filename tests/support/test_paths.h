#pragma once
// Where the tests find the source tree and the built programs. The paths are compiled into one
// file only, so that every other test object is the same in any clone and the compiler cache
// serves it.

namespace velquin::test {
extern const char* const kSourceDir;
extern const char* const kBinary;
extern const char* const kStoreWriter;
extern const char* const kJobRecordWriter;
}  // namespace velquin::test

#define VELQUIN_SOURCE_DIR ::velquin::test::kSourceDir
#define VELQUIN_BINARY ::velquin::test::kBinary
#define VELQUIN_STORE_WRITER ::velquin::test::kStoreWriter
#define VELQUIN_JOB_RECORD_WRITER ::velquin::test::kJobRecordWriter
