#pragma once
// Where a benchmark finds the source tree (stand-ins, worker scripts). Compiled into one file only,
// so the other benchmark objects stay the same in any clone and the compiler cache serves them.
#include <filesystem>

namespace velquin::bench {
std::filesystem::path source_dir();
}  // namespace velquin::bench
