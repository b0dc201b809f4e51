#pragma once
// Paths a user types where the host shows no file or folder dialog, checked as the dialog's answer
// would be.
#include <string_view>

#include "base/base.h"

namespace velquin {

// A folder: absolute and existing, given back resolved.
Result<fs::path> typed_folder(std::string_view text);
// A file to create: absolute, in an existing folder; a folder named instead takes `suggested_name`.
Result<fs::path> typed_new_file(std::string_view text, std::string_view suggested_name);
// Writes `bytes` to `path` as a new file (a temporary one in its folder, synced, then moved in):
// a file or link already there is never replaced or followed, and the answer says it exists.
Status write_new_file(const fs::path& path, std::string_view bytes);

}  // namespace velquin
