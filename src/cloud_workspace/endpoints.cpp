/*
 * Builds the addresses of the notes, Draw and Design services. A base comes from an environment
 * setting or a built-in default, and ids, actions and paths are then added as path segments. Input
 * that could move the request to another part of the API, such as a dot segment, is refused here,
 * because callers send the account's token to the result. Trash and resource addresses are made by
 * rewriting a finished Design files address.
 */
#include "cloud_workspace/cloud_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::cloud_workspace {

namespace {

std::string default_notes_url() { return std::string(kBuiltInCloudSite) + "/api/notes/"; }
std::string default_design_files_url() { return std::string(kBuiltInCloudSite) + "/api/design/files"; }

// Read anew on each call and shared by the Design addresses and cloud_web_origin, so one override
// moves both.
std::string design_files_base() {
  return shell::env_var_or_vite("VELQUIN_DESIGN_FILES_URL").value_or(default_design_files_url());
}

bool allowed_design_resource(std::string_view r) {
  return r == "recents" || r == "projects" || r == "workspace" || r == "providers";
}

// Splits at "/" and drops empty pieces: "/drawings//7/" gives "drawings" and "7".
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no slash after it, is also
  // stored.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i > start) out.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The path has to start with "drawings", and a "." or ".." anywhere is refused, since it could
// climb back out of that folder.
bool supported_draw_path(const std::vector<std::string>& pieces) {
  if (pieces.empty() || pieces.front() != "drawings") return false;
  return std::none_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p == "." || p == ".."; });
}

// A dot segment also when its dots are written as %2e: the URL parser reads those as dots too.
bool dot_segment(std::string_view s) {
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Looks two characters ahead, so a cut-off escape such as "%2" at the end is kept as plain
    // text. "%2E." becomes ".." and is caught.
    if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      plain += '.';
      i += 2;
    } else {
      plain += s[i];
    }
  }
  return plain == "." || plain == "..";
}

// An id the address carries as one segment of its own: one that splits or climbs would send the
// account's token to another path of the API.
bool single_segment(std::string_view id) {
  // The backslash is refused too, as URL parsers treat it as a slash in web addresses.
  return id.find_first_of("/\\") == std::string_view::npos && !dot_segment(id);
}

// Trims slashes at both ends and leaves inner ones: "/a/b/" becomes "a/b", which single_segment
// then refuses.
std::string strip_slashes(std::string s) {
  std::size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of('/') - b + 1);
}

}  // namespace

// Scheme, host and port of the Design files address. The built-in site steps in when that address
// doesn't parse or has an opaque origin, which is written as "null".
std::string cloud_web_origin() {
  auto parsed = url::parse(design_files_base());
  if (!parsed) return std::string(kBuiltInCloudSite);
  std::string origin = parsed->origin();
  return origin == "null" ? std::string(kBuiltInCloudSite) : origin;
}

Result<std::string> notes_api_url(const std::optional<std::string>& note_id) {
  std::string base = shell::env_var_or_vite("VELQUIN_NOTES_URL").value_or(default_notes_url());
  // Without an id the base is returned as configured, not parsed, so a faulty setting shows up
  // later in the caller.
  if (!note_id || account::is_blank(*note_id)) return base;
  auto u = VQ_TRY(url::parse(base));
  std::string id = strip_slashes(trim_unicode(*note_id));
  if (!single_segment(id)) return fail("Unsupported note id");
  // The base may or may not end in slashes; they are removed so that exactly one stands before the
  // id. With the default base, "/42/" gives /api/notes/42.
  std::string path = u.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto joined = VQ_TRY(set_url_path(u, path + "/" + id));
  return joined.href();
}

Result<std::string> draw_api_url(std::string_view path, const std::optional<std::string>& query) {
  // Without its own setting, Draw lives on the same origin as the Design files API.
  std::string base = shell::env_var_or_vite("VELQUIN_DRAW_API_URL").value_or(cloud_web_origin() + "/api/draw");
  auto u = VQ_TRY(url::parse(base));
  auto pieces = path_pieces(path);
  if (!supported_draw_path(pieces)) return fail("Unsupported Draw API path");
  if (!can_be_base(u)) return fail("Draw API URL cannot be used as a base URL");
  // A base ending in "/" has an empty last segment; left in place, it would put a double slash
  // before "drawings".
  pop_if_empty(u);
  for (const auto& p : pieces) append_segment(u, p);
  if (auto q = given_query(query)) set_url_query(u, *q);
  return u.href();
}

// With neither id nor action this is the address of the whole collection. The two are independent:
// an action without an id directly follows the base.
Result<std::string> design_files_url(const std::optional<std::string>& file_id, const std::optional<std::string>& action,
                                     const std::optional<std::string>& query) {
  auto u = VQ_TRY(url::parse(design_files_base()));
  if (!can_be_base(u)) return fail("Design files URL cannot be used as a base URL");
  bool has_id = file_id && !account::is_blank(*file_id);
  bool has_action = action && !account::is_blank(*action);
  // "/" and "%" are escaped into the segment; a dot segment would be dropped and move the action
  auto dots = [](std::string_view s) { return s == "." || s == ".."; };
  if ((has_id && dots(*file_id)) || (has_action && dots(*action)))
    return fail("Unsupported design file id");
  // The id must be added before the action, giving /files/42/content.
  if (has_id) append_segment(u, *file_id);
  if (has_action) append_segment(u, *action);
  if (auto q = given_query(query)) set_url_query(u, *q);
  return u.href();
}

Result<std::string> design_trash_url(std::string_view files_url) {
  auto u = VQ_TRY(url::parse(files_url));
  std::string path = u.pathname();
  auto at = path.find("/files/");
  // An address ending in plain "/files" has no "/files/" and fails here, so trash needs an id or
  // an action. The 7 below is the length of "/files/".
  if (at == std::string::npos) return fail("Design trash requires a files API URL");
  path.replace(at, 7, "/trash/files/");
  auto moved = VQ_TRY(set_url_path(u, path));
  return moved.href();
}

// Swaps the "files" segment for one of the allowed names and keeps what follows:
// /api/design/files/42 with "projects" gives /api/design/projects/42.
Result<std::string> design_resource_url(std::string_view files_url, std::string_view resource) {
  if (!allowed_design_resource(resource)) return fail("Unsupported Design resource");
  auto u = VQ_TRY(url::parse(files_url));
  std::string path = u.pathname();
  auto at = path.find("/files");
  if (at == std::string::npos) return fail("Design resource requires a files API URL");
  // Skips the 6 characters of "/files". The remainder must be empty or start with "/", otherwise a
  // segment like "files-old" would be cut in the middle.
  std::string rest = path.substr(at + 6);
  if (!rest.empty() && rest.front() != '/') return fail("Invalid Design files API path");
  auto moved = VQ_TRY(set_url_path(u, path.substr(0, at) + "/" + std::string(resource) + rest));
  return moved.href();
}

}  // namespace velquin::cloud_workspace
