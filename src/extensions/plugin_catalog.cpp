/*
 * Lists installed plugins, removes one by its id, and downloads a marketplace catalog from GitHub.
 * Ids have the form "scope:name", as describe_plugin builds them, and removal splits them the same
 * way. Removal goes through the trash rather than deleting. The catalog is returned as parsed JSON
 * without a check of its shape.
 */
#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::size_t kMostCatalogBytes = 8388608;

}  // namespace

// plugin_roots puts project plugins before personal ones, so when both scopes hold the same name
// the project one is listed and the personal one is hidden.
Json list_plugins(const std::optional<std::string>& project_path) {
  Json out = Json::array();
  std::vector<std::string> seen;
  for (const auto& p : plugin_roots(project_path)) {
    if (std::find(seen.begin(), seen.end(), p.name) != seen.end()) continue;
    seen.push_back(p.name);
    out.push_back(describe_plugin(p.scope, p.name, p.path));
  }
  return out;
}

Status remove_plugin(std::string_view id, const std::optional<std::string>& project_path) {
  // Splits at the first colon: "project:foo" gives scope "project" and name "foo". A second colon
  // would end up in the name and is refused below.
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return fail("Неверный идентификатор плагина");
  std::string_view name = id.substr(colon + 1);
  if (!plain_name(name) || name.find(':') != std::string_view::npos) return fail("Неверное имя плагина");
  fs::path root = VQ_TRY(plugin_scope_root(id.substr(0, colon), project_path));
  fs::path target = root / std::string(name);
  std::error_code ec;
  // Does not follow links, so a link whose target is gone can still be found and removed.
  auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return fail("Плагин не найден");
  // A link is trashed as it stands. Resolving it first would lead outside the root and fail the
  // check below.
  if (fs::is_symlink(st)) return move_to_trash(target);
  fs::path ctarget = fs::canonical(target, ec);
  if (ec) return fail(ec.message());
  fs::path croot = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  // Both sides are resolved, so a plugin root that is itself reached through a link still matches.
  if (!ctarget.has_parent_path() || ctarget.parent_path() != croot) return fail("Плагин находится вне папки плагинов");
  return move_to_trash(target);
}

Result<Json> fetch_marketplace_catalog(std::string_view repo) {
  GitHubSource src = VQ_TRY(parse_github_source(repo));
  // The URL below asks for HEAD, so a source naming another ref is refused rather than having its
  // ref ignored.
  if (src.ref) return fail("Нужен вид owner/repo");
  HttpClient client(HttpClientOptions{std::chrono::seconds(30), std::chrono::seconds(10)});
  HttpRequest req;
  req.url = fmt::format("{}/{}/{}/HEAD/.claude-plugin/marketplace.json", github_hosts().raw_base, src.owner, src.repo);
  req.headers = {{"User-Agent", "VelquinDesktop-marketplace"}};
  CappedBody body(kMostCatalogBytes);
  // Kept outside the response because a transfer that breaks midway returns an error with no
  // response, and the messages below depend on how far it got.
  int status = 0;
  req.on_body = [&](const HttpBodyPiece& piece) {
    status = piece.status;
    // The body of an error answer is passed over without being stored, so it does not use up the
    // size limit.
    if (piece.status < 200 || piece.status > 299) return true;
    return body.take(piece);
  };
  auto resp = client.send(req);
  // Tested before the response, so an oversized catalog gets its own message instead of a transfer
  // error.
  if (body.over_limit()) return fail("Каталог маркетплейса слишком большой");
  // A success status was already seen, so the connection itself worked and the transfer error is
  // reported as it is.
  if (!resp && status >= 200 && status <= 299) return fail(resp.error().message);
  if (!resp) return fail(fmt::format("Не удалось подключиться к GitHub: {}", resp.error().message));
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("GitHub ответил ошибкой HTTP {}", resp->status));
  auto parsed = parse_json(body.body());
  if (!parsed) return fail(fmt::format("Каталог маркетплейса не читается: {}", parsed.error().message));
  return *parsed;
}

}  // namespace velquin::extensions
