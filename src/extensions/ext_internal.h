// Helpers shared by the files of this folder only.
#pragma once

#include <string>
#include <string_view>

#include "extensions/extensions.h"

namespace velquin::extensions::detail {

// Full Unicode lower-case mapping.
// A file or folder name as text, invalid sequences replaced.
std::string name_text(const fs::path& p);
std::string path_text(const fs::path& p);
// Following links; false when it cannot be told.
bool is_file(const fs::path& p);
bool is_dir(const fs::path& p);
// Without following links.
bool is_link(const fs::path& p);
// Something stands at `p`, a dangling link included.
bool exists_or_link(const fs::path& p);
// `inner` is `outer` or below it, compared component by component.
bool path_within(const fs::path& inner, const fs::path& outer);
// A plain name: not empty, no "/" or "\", not beginning with ".".
bool plain_name(std::string_view name);
// Reads a whole file; the system's text on failure.
Result<std::string> read_whole(const fs::path& p);
void remove_all_quietly(const fs::path& p);
// Two-space indented JSON without a final line break.
std::string pretty_json(const Json& j);
// Refuses `folder` when it, or a folder between `base` and it, is a symbolic link: what is written
// into an unpacked tree must stay in that tree.
Status refuse_linked_folder(const fs::path& base, const fs::path& folder, std::string_view label);
// Writes a file of an unpacked tree by renaming a new file over the name, so a link or a hard link
// standing there is replaced, never written through.
Status write_tree_file(const fs::path& path, std::string_view text);

}  // namespace velquin::extensions::detail
