/*
 * Turns the source folder fixed at compile time into a path.
 */
#include "bench_paths.h"

namespace velquin::bench {
std::filesystem::path source_dir() { return VELQUIN_BENCH_SOURCE_DIR_TEXT; }
}  // namespace velquin::bench
