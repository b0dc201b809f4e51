// Cloud workspace services: the front end's requests to the maker's notes, draw and design-files
// APIs with the signed-in account's token, the design file tools (import, thumbnail, duplicate,
// layout spec through the design editor's command-line tool), photo search for notes, and
// saving drawing exports in the Downloads folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::cloud_workspace {

// The maker's web site; every default service address is formed from it.
inline constexpr std::string_view kBuiltInCloudSite = "https://velquin.app";

// Hosts without an override of their own elsewhere, and every time limit of this subsystem.
// Unset limits mean the request waits as long as the server keeps the connection.
struct CloudSettings {
  // Origin of the photo service; VELQUIN_UNSPLASH_URL overrides it.
  std::string unsplash_origin = "https://unsplash.com";
  // Named in the layout spec's download failure.
  std::string public_site_host = "velquin.app";
  std::optional<std::chrono::milliseconds> notes_timeout;
  std::optional<std::chrono::milliseconds> design_timeout;
  std::optional<std::chrono::milliseconds> photo_timeout;
  std::chrono::milliseconds draw_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds thumbnail_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds duplicate_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds import_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds spec_download_timeout{std::chrono::seconds(60)};
};

// ---------------------------------------------------------------------------------------------
// Service addresses. Each reads its environment override anew; errors are the texts the
// commands hand to the front end.

// Scheme, host and port of the design files address; the built-in site when that is unusable.
std::string cloud_web_origin();
Result<std::string> notes_api_url(const std::optional<std::string>& note_id);
Result<std::string> draw_api_url(std::string_view path, const std::optional<std::string>& query);
Result<std::string> design_files_url(const std::optional<std::string>& file_id, const std::optional<std::string>& action,
                                     const std::optional<std::string>& query);
Result<std::string> design_trash_url(std::string_view files_url);
Result<std::string> design_resource_url(std::string_view files_url, std::string_view resource);

// ---------------------------------------------------------------------------------------------
// Commands. `payload` is the record the command table read (only present fields).

Result<Json> notes_api_get(const CloudSettings& s, const Json& payload);
Result<Json> draw_api_request(const CloudSettings& s, const Json& payload);
Result<Json> design_api_request(const CloudSettings& s, const Json& payload);

// The import request, built but not sent: a multipart form with a title and a file part.
Result<HttpRequest> design_import_upload(const Json& token, std::string_view title, std::string_view file_name,
                                         std::string_view bytes);
Result<Json> design_file_import(const CloudSettings& s, const Json& token, std::string_view file_name,
                                std::string_view title, std::string_view data);
// A data URL of the file's thumbnail, or null on any failure.
Json design_file_thumbnail(const CloudSettings& s, const Json& token, std::string_view file_id);
Result<Json> design_file_duplicate(const CloudSettings& s, const Json& token, std::string_view file_id,
                                   std::string_view title);

struct SpecJob {
  fs::path bun;
  fs::path script;
  fs::path file;
  std::optional<std::string> frame;
  std::optional<std::string> assets_dir;
};
// Runs the editor's tool on a downloaded file (blocking) and removes the file afterwards.
Result<std::string> design_spec_render(const SpecJob& job);
Result<Json> design_file_spec(const CloudSettings& s, Runtime& runtime, const Json& token, std::string_view file_id,
                              const std::optional<std::string>& frame, const std::optional<std::string>& assets_dir);

Result<Json> notes_unsplash_search(const CloudSettings& s, std::string_view query, std::optional<std::uint32_t> page);

// Characters that would leave the folder or break the name become "_".
std::string sanitize_export_file_name(std::string_view name);
Result<std::string> save_draw_export(std::string_view file_name, std::string_view data_base64);

void register_cloud_workspace_commands(commands::CommandTable& table, CloudSettings settings = {});

}  // namespace velquin::cloud_workspace
