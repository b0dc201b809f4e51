/*
 * Binds command names to the cloud functions. A handler reads its arguments from the Call by name,
 * hands them over together with the shared settings and returns the function's result or failure
 * to the command table. No request logic lives here, so argument names are the contract with the
 * callers.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

void register_cloud_workspace_commands(commands::CommandTable& t, CloudSettings settings) {
  using commands::Call;
  // The handlers outlive this function, so they share ownership of one constant settings object;
  // capturing the parameter by reference would dangle.
  auto s = std::make_shared<const CloudSettings>(std::move(settings));
  t.on("notes_api_get", [s](Call& c) { return notes_api_get(*s, c.json("payload")); });
  t.on("draw_api_request", [s](Call& c) { return draw_api_request(*s, c.json("payload")); });
  t.on("design_api_request", [s](Call& c) { return design_api_request(*s, c.json("payload")); });
  t.on("design_file_import", [s](Call& c) {
    return design_file_import(*s, c.json("token"), c.text("fileName"), c.text("title"), c.text("data"));
  });
  // The thumbnail function returns plain Json, so the lambda names Result<Json> for the
  // conversion.
  t.on("design_file_thumbnail",
       [s](Call& c) -> Result<Json> { return design_file_thumbnail(*s, c.json("token"), c.text("fileId")); });
  t.on("design_file_duplicate",
       [s](Call& c) { return design_file_duplicate(*s, c.json("token"), c.text("fileId"), c.text("title")); });
  t.on("design_file_spec", [s](Call& c) {
    return design_file_spec(*s, c.shell().runtime(), c.json("token"), c.text("fileId"), c.opt_text("frame"),
                            c.opt_text("assetsDir"));
  });
  t.on("notes_unsplash_search", [s](Call& c) -> Result<Json> {
    auto page = c.opt_u64("page");
    return notes_unsplash_search(*s, c.text("query"), page ? std::optional<std::uint32_t>(*page) : std::nullopt);
  });
  // Captures no settings, because the export is written to the local disk.
  t.on("draw_export_save", [](Call& c) -> Result<Json> {
    return Json(VQ_TRY(save_draw_export(c.text("fileName"), c.text("dataBase64"))));
  });
}

}  // namespace velquin::cloud_workspace
