// The private files folder of every chat of every account: folder names are hashes of the
// account and the chat identifier, and every level must be a real directory.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::chat_workspace {

// 64 lower-case hexadecimal digits of the identity's SHA-256, or "Invalid chat workspace identity".
Result<std::string> chat_workspace_segment(std::string_view identity);
// app_data / chat-workspaces / account segment / chat segment / files, each level created and
// checked to be a real directory and not a link.
Result<fs::path> ensure_chat_workspace(const fs::path& app_data, std::string_view account, std::string_view chat_id);
Result<std::string> chat_workspace_ensure_task(const fs::path& app_data, std::string_view account,
                                               std::string_view chat_id);

void register_chat_workspace_commands(commands::CommandTable& table);

}  // namespace velquin::chat_workspace
