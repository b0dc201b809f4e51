// The application context: identity, the main window, link schemes, updater feed, the
// permission tables of the shell's own commands, and the embedded front end.
#pragma once

#include <memory>

#include "base/base.h"
#include "app_framework/app_framework.h"
#include "version/version.h"

namespace velquin::app_context {

inline constexpr std::string_view kProductName = "Velquin Desktop";
inline constexpr std::string_view kVersion = kAppVersion;
inline constexpr std::string_view kIdentifier = "com.velquin.desktop";
inline constexpr std::string_view kMainWindow = "main";

// The asset set of the executable: every file of the built front end, brotli-compressed.
std::shared_ptr<const app_framework::AssetSource> embedded_assets();

// Builds the context record; the caller runs it on a thread with an 8 MiB stack.
Result<app_framework::AppContext> generate_context(std::shared_ptr<const app_framework::AssetSource> assets);
// The same, with the embedded assets.
Result<app_framework::AppContext> build_application_context();

// The "path" plugin: `resolve_directory` of the folders the page needs, {directory: "home"} and
// {directory: "resource"}, as absolute paths.
std::unique_ptr<app_framework::Plugin> make_path_plugin();

}  // namespace velquin::app_context
