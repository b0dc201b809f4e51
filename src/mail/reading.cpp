// The six reading actions: lists, messages, attachments, images and sender icons, unread counts;
// served from the account's mail cache or fetched and written back under the same connection.
#include "url/url.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// 12 * 1024 * 1024 bytes. fetch_image compares its limit with this constant to choose the error
// text, so the two limits must stay different.
constexpr std::size_t kImageLimit = 12582912;
// 256 * 1024 bytes, the size named in the sender icon error.
constexpr std::size_t kAvatarLimit = 262144;

// Returned as a success, not a failure, when a cacheOnly request finds nothing stored.
const Json kCacheMiss = {{"cacheMiss", true}};

// The key is a JSON array, so text cannot slide from one field into the next. The query is trimmed
// first: filter "a" with query " b " and the rest empty gives ["a","b","","",""], the same entry
// as query "b".
std::string list_key(const Request& r) {
  return dump_json(Json::array({r.filter, trim_unicode(r.query), r.cursor, r.since, r.before}));
}

// A cached value still goes through with_verified_mailbox, so a failure there reaches the caller
// in place of the value.
Result<Json> return_cached(const MailContext& ctx, const Request& r, const Mailbox& m, Json value) {
  return with_verified_mailbox(ctx, r.account, m, [&](Vault&) -> Result<Json> { return value; });
}

// "Image/PNG; q=1" becomes "image/png". A missing header, or one with a control byte other than
// tab or a byte above 0x7E, gives an empty string, which accepted_image_type refuses.
std::string normalized_image_type(const agent_tools::PageResponse& response) {
  auto value = response.header("Content-Type");
  if (!value) return {};
  for (unsigned char c : *value)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return {};
  return to_lower_ascii(trim(value->substr(0, value->find(';'))));
}

// Compares exactly, so it relies on normalized_image_type having lowered the case and cut the
// parameters.
bool accepted_image_type(std::string_view t) {
  static constexpr std::string_view types[] = {"image/png",  "image/gif",  "image/bmp",    "image/jpeg",    "image/webp",
                                               "image/avif", "image/x-icon", "image/svg+xml", "image/vnd.microsoft.icon"};
  return std::find(std::begin(types), std::end(types), t) != std::end(types);
}

Result<Json> fetch_image(const MailContext& ctx, const Request& r, MailCache& cache, const Mailbox& found,
                         const std::string& ns, std::size_t limit) {
  // The cache key is the address as the request gave it, here and in the write below, not the
  // completed one built for the fetch.
  auto cached = VQ_TRY(read_mail_cache(cache, found.id, ns, "image", r.imageUrl));
  if (cached) return return_cached(ctx, r, found, std::move(*cached));
  if (r.cacheOnly) return kCacheMiss;
  std::string address = r.imageUrl.starts_with("//") ? "https:" + r.imageUrl : r.imageUrl;
  auto parsed = url::parse(address);
  if (!parsed) return fail("Некорректный адрес изображения");
  agent_tools::FetchRequest req;
  req.url = *parsed;
  req.budget = ctx.settings.image_budget;
  // One byte over the limit is allowed in, so that a body of exactly the limit can be told from a
  // larger one: for icons 262144 bytes pass and 262145 fail the size test below.
  req.body_limit = limit + 1;
  auto response = agent_tools::fetch_page_bytes(std::move(req), ctx.image_policy);
  if (!response) return fail(response.error());
  if (response->status() < 200 || response->status() > 299)
    return fail(fmt::format("Изображение недоступно (HTTP {})", response->status()));
  std::string type = normalized_image_type(*response);
  if (!accepted_image_type(type)) return fail("Сервер вернул другой тип содержимого вместо изображения");
  auto body = response->read_body(limit + 1);
  if (!body) return fail("Изображение загрузилось не полностью");
  if (body->bytes.size() > limit)
    return fail(limit == kImageLimit ? "Изображение больше 12 МБ" : "Значок отправителя больше 256 КБ");
  Json image = {{"base64", base64_encode(body->bytes)}, {"sha256", sha256_hex(body->bytes)}, {"type", type}};
  // The image is returned only once it is stored; a failed cache write fails the whole request.
  return with_verified_mailbox(ctx, r.account, found, [&](Vault&) -> Result<Json> {
    VQ_TRY_STATUS(write_mail_cache(cache, found.id, ns, "image", r.imageUrl, image, std::nullopt));
    return image;
  });
}

Result<Json> read_image(const MailContext& ctx, const Request& r, MailCache& cache, const Mailbox& found,
                        const std::string& ns) {
  if (r.imageUrl.size() > 4096) return fail("Слишком длинный адрес изображения");
  // The stored message is the proof that the address belongs to it, so the message must already be
  // in the cache.
  auto message = VQ_TRY(read_mail_cache(cache, found.id, ns, "message", r.messageId));
  if (!message) return fail("Сначала откройте письмо");
  auto html = message->find("bodyHtml");
  // A missing or non-string bodyHtml counts as an empty body, and then no address can match.
  std::string body = html != message->end() && html->is_string() ? html->get<std::string>() : "";
  // HTML may write & as &amp;, so both spellings are searched: "x?a=1&b=2" is also looked for as
  // "x?a=1&amp;b=2".
  std::string escaped;
  for (char c : r.imageUrl) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  // The empty address is tested by itself because find on an empty string succeeds in every body.
  if (r.imageUrl.empty() || (body.find(r.imageUrl) == std::string::npos && body.find(escaped) == std::string::npos))
    return fail("Изображение не принадлежит выбранному письму");
  return fetch_image(ctx, r, cache, found, ns, kImageLimit);
}

// Needs no stored message, unlike read_image; instead the address must have one fixed shape:
// https, the path /favicon.ico, and no query, fragment, user name, password or port.
Result<Json> read_sender_avatar(const MailContext& ctx, const Request& r, MailCache& cache, const Mailbox& found,
                                const std::string& ns) {
  if (r.imageUrl.size() > 4096) return fail("Слишком длинный адрес изображения");
  auto u = url::parse(r.imageUrl);
  if (!u) return fail("Некорректный адрес аватара");
  if (u->scheme != "https" || u->pathname() != "/favicon.ico" || u->query || u->fragment || !u->username.empty() ||
      !u->password.empty() || u->port)
    return fail("Недопустимый адрес аватара");
  return fetch_image(ctx, r, cache, found, ns, kAvatarLimit);
}

Result<Json> unread_count(const MailContext& ctx, const Request& r, MailCache& cache) {
  // The lock covers only the copying of the vault; the cache reads and server calls below work on
  // the snapshot.
  Vault snapshot;
  {
    auto lock = VQ_TRY(VaultLock::take(ctx));
    snapshot = VQ_TRY(load_mail_vault(ctx, r.account));
  }
  std::uint64_t total = 0;
  // Each mailbox adds either its cached count or a fetched one. Any failure ends the whole action,
  // so no partial total is returned.
  for (const auto& b : snapshot.mailboxes) {
    std::string ns = mailbox_cache_namespace(b);
    auto cached = VQ_TRY(read_mail_cache(cache, b.id, ns, "unread", "count"));
    // Dereferences cached, so it may be called only where an entry was found. An entry without an
    // unsigned count adds 0.
    auto cached_count = [&]() -> std::uint64_t {
      auto c = cached->find("count");
      return c != cached->end() && c->is_number_unsigned() ? c->get<std::uint64_t>() : 0;
    };
    if (cached) {
      // savedAt is in milliseconds, hence the factor of 1000 below. Without a valid one saved
      // stays 0 and the entry looks as old as the Unix epoch.
      std::int64_t saved = 0;
      if (const Json* at = json_at(*cached, {"cache", "savedAt"}); at && at->is_number_integer() && at->get<std::int64_t>() >= 0)
        saved = at->get<std::int64_t>();
      // A savedAt in the future would give a negative age; it is raised to 0, so the entry counts
      // as new.
      std::int64_t age = std::max<std::int64_t>(0, static_cast<std::int64_t>(unix_time_now()) * 1000 - saved);
      // cacheOnly accepts an entry of any age.
      if (r.cacheOnly || age < ctx.settings.unread_reuse_ms) {
        total += cached_count();
        continue;
      }
    } else if (r.cacheOnly) {
      // With cacheOnly, a mailbox that has no entry is left out of the total and no cache miss is
      // reported.
      continue;
    }
    // mailbox_access_token takes a request naming one mailbox, so one is built here. A null
    // accessToken leaves that field unset.
    Json one = {{"account", r.account}, {"action", "unread_count"}, {"mailboxId", b.id},
                {"accessToken", r.accessToken ? Json(*r.accessToken) : Json(nullptr)}};
    auto per = read_mail_request(one);
    if (!per) return fail("Некорректный запрос");
    auto token_mailbox = VQ_TRY(mailbox_access_token(ctx, *per));
    auto n = VQ_TRY(fetch_unread_counts(ctx, token_mailbox));
    // The namespace is computed again from token_mailbox, the record the count was fetched with,
    // rather than from the snapshot.
    VQ_TRY(with_verified_mailbox(ctx, r.account, token_mailbox, [&](Vault&) -> Result<Json> {
      VQ_TRY_STATUS(write_mail_cache(cache, token_mailbox.id, mailbox_cache_namespace(token_mailbox), "unread", "count",
                                     Json{{"count", n}}, std::nullopt));
      return Json();
    }));
    total += n;
  }
  return Json{{"count", total}};
}

}  // namespace

// Sizes are in bytes, and exactly 512 or 2048 still passes.
Status check_query_and_cursor(const Request& r) {
  if (r.query.size() > 512 || has_control_char(r.query) || r.cursor.size() > 2048)
    return fail("Некорректный поисковый запрос");
  return {};
}

Result<Json> read_mail(const MailContext& ctx, const Request& r, const fs::path& mail_folder) {
  auto cache = VQ_TRY(open_mail_cache(mail_folder, r.account, ctx.settings.cache_limit_bytes));
  // Leaves before the mailbox lookup, because this action covers all mailboxes of the account.
  if (r.action == "unread_count") return unread_count(ctx, r, cache);
  VQ_TRY_STATUS(check_query_and_cursor(r));
  if (r.action == "list") VQ_TRY_STATUS(check_search_period(r));
  auto found = VQ_TRY(find_mailbox(ctx, r));
  std::string ns = mailbox_cache_namespace(found);
  if (r.action == "image") return read_image(ctx, r, cache, found, ns);
  if (r.action == "sender_avatar") return read_sender_avatar(ctx, r, cache, found, ns);

  bool is_list = r.action == "list";
  // An attachment request uses the "message" entry of its letter; attachments have no entries of
  // their own.
  std::string kind = is_list ? "list" : "message";
  std::string key = is_list ? list_key(r) : r.messageId;
  // Lists are fetched anew unless cacheOnly is set. Messages and attachments come from the cache
  // unless refresh is set, and cacheOnly wins over refresh.
  bool read_cache = r.cacheOnly || (!is_list && !r.refresh);
  if (read_cache) {
    auto cached = VQ_TRY(read_mail_cache(cache, found.id, ns, kind, key));
    if (cached) {
      if (r.action != "attachment") return return_cached(ctx, r, found, std::move(*cached));
      // The attachment is cut from the stored raw letter. If that is not kept as Raw the request
      // fails here and does not go on to the server.
      auto original = VQ_TRY(with_verified_mailbox(ctx, r.account, found, [&](Vault&) -> Result<Json> {
        auto got = VQ_TRY(read_cached_original(cache, found.id, ns, r.messageId));
        if (got.kind != CachedOriginal::Kind::Raw) return fail("Оригинал письма не сохранён");
        return Json(std::move(got.raw));
      }));
      auto attachment = VQ_TRY(read_attachment(original.get_ref<const std::string&>(), r.attachmentId));
      // Verified a second time, since the attachment was parsed after the first check had ended.
      return return_cached(ctx, r, found, std::move(attachment));
    }
    if (r.cacheOnly) return kCacheMiss;
  }

  auto token_mailbox = VQ_TRY(mailbox_access_token(ctx, r));
  // What is fetched is filed under the namespace of token_mailbox, not under that of the mailbox
  // found earlier.
  std::string token_ns = mailbox_cache_namespace(token_mailbox);
  if (is_list) {
    auto page = VQ_TRY(list_messages(ctx, token_mailbox, r));
    return with_verified_mailbox(ctx, r.account, token_mailbox, [&](Vault&) -> Result<Json> {
      VQ_TRY_STATUS(write_mail_cache(cache, token_mailbox.id, token_ns, "list", key, page, std::nullopt));
      return page;
    });
  }
  auto read = VQ_TRY(read_message(ctx, token_mailbox, r.messageId));
  // The record and the raw letter are stored together, so a later attachment request can be
  // answered from the cache.
  VQ_TRY(with_verified_mailbox(ctx, r.account, token_mailbox, [&](Vault&) -> Result<Json> {
    VQ_TRY_STATUS(write_mail_cache(cache, token_mailbox.id, token_ns, "message", r.messageId, read.record, read.raw));
    return Json();
  }));
  if (r.action == "message") return std::move(read.record);
  // Uses the raw letter just fetched, with no second cache read.
  return read_attachment(read.raw, r.attachmentId);
}

}  // namespace velquin::mail
