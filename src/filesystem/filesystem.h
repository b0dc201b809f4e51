// Folder creation anywhere on the computer, for the application's own main window only.
#pragma once

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::filesystem {

// Creates an absolute folder with its missing parents; {full, created}.
Result<Json> make_folder_checked(const platform::Caller& caller, std::string_view path);

}  // namespace velquin::filesystem
