// One page of at most 20 messages by filter, search text and period: Gmail through its REST API
// with the metadata of each message fetched four at a time, Yandex through one IMAP session.
#include <thread>

#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Caps the Yandex page only. The Gmail request spells out its own "20", so a new page size has to
// be set in both places.
constexpr std::size_t kPageSize = 20;
constexpr std::string_view kDateError = "Некорректная дата поиска: используйте YYYY-MM-DD";

struct SearchDate {
  int year, month, day;
};

// Expects a month from 1 to 12, since it indexes the table without a check. February has 29 days
// in 2024 and 2000 but 28 in 1900, which divides by 100 and not by 400.
int month_length(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Empty text means no bound and succeeds with an empty optional. Anything else must be a real
// calendar day in exactly YYYY-MM-DD, so "2023-02-29" and "2024-3-5" are both errors.
Result<std::optional<SearchDate>> parse_search_date(std::string_view s) {
  if (s.empty()) return std::optional<SearchDate>();
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return fail(std::string(kDateError));
  for (std::size_t i = 0; i < 10; ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return fail(std::string(kDateError));
  // Works on positions already known to hold digits. For "2024-03-05", num(5, 2) reads "03" and
  // gives 3.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  SearchDate d{num(0, 4), num(5, 2), num(8, 2)};
  // The month range is tested before month_length is called, because the short circuit keeps a
  // month such as 13 from indexing past the table.
  if (d.year == 0 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > month_length(d.year, d.month))
    return fail(std::string(kDateError));
  return std::optional<SearchDate>(d);
}

// IMAP wants the English month abbreviation whatever the locale, hence the fixed table: 2024-03-05
// becomes 5-Mar-2024.
std::string imap_date(const SearchDate& d) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}-{}-{:04}", d.day, months[d.month - 1], d.year);
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '-', '/');
  return s;
}

// A filter is a label to list, extra search terms, or both. A piece that isn't empty starts with a
// space so it can be appended straight to the user's text.
struct GmailFilter {
  std::optional<std::string> label;
  std::string piece;
};

// An empty filter and "all" both mean the inbox. "archive" has no label of its own, so it is
// expressed by excluding the other folders in the search text. An unknown name is an error, not a
// fallback to the inbox.
Result<GmailFilter> gmail_filter(std::string_view f) {
  if (f.empty() || f == "all" || f == "inbox") return GmailFilter{"INBOX", ""};
  if (f == "unread") return GmailFilter{"INBOX", " is:unread"};
  if (f == "social") return GmailFilter{"INBOX", " category:social"};
  if (f == "promotions") return GmailFilter{"INBOX", " category:promotions"};
  if (f == "important") return GmailFilter{"IMPORTANT", ""};
  if (f == "starred") return GmailFilter{"STARRED", ""};
  if (f == "sent") return GmailFilter{"SENT", ""};
  if (f == "spam") return GmailFilter{"SPAM", ""};
  if (f == "trash") return GmailFilter{"TRASH", ""};
  if (f == "archive") return GmailFilter{std::nullopt, " -in:inbox -in:spam -in:trash -in:sent -in:drafts"};
  return fail("Неизвестный фильтр");
}

bool holds_label(const Json& resource, std::string_view label) {
  auto it = resource.find("labelIds");
  if (it == resource.end() || !it->is_array()) return false;
  for (const auto& l : *it)
    if (l.is_string() && l.get<std::string>() == label) return true;
  return false;
}

// Gmail sends this number as a JSON string. A missing, non-string or unparsable value gives 0, so
// a bad date doesn't lose the message.
std::uint64_t internal_date(const Json& resource) {
  auto it = resource.find("internalDate");
  if (it == resource.end() || !it->is_string()) return 0;
  return decimal_number(it->get_ref<const std::string&>()).value_or(0);
}

// Runs on a worker thread of gmail_metadata_in_parallel. The deadline is checked only before the
// request starts, so one already under way may finish after it.
Result<Json> fetch_gmail_metadata_thread(const MailContext& ctx, const std::string& id, const HttpClient& client,
                                         const Mailbox& mailbox, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return fail("Gmail отвечает слишком медленно");
  auto r = VQ_TRY(gmail_get(ctx, client, mailbox, "messages/" + id,
                            {{"format", "metadata"},
                             {"metadataHeaders", "Subject"},
                             {"metadataHeaders", "From"},
                             {"metadataHeaders", "Date"},
                             {"metadataHeaders", "To"}}));
  auto snippet = r.is_object() ? r.find("snippet") : r.end();
  return Json{{"id", id},
              {"subject", gmail_header_value(r, "Subject")},
              {"from", gmail_header_value(r, "From")},
              {"to", gmail_header_value(r, "To")},
              {"date", r.is_object() ? internal_date(r) : 0},
              {"snippet", snippet != r.end() && snippet->is_string() ? snippet->get<std::string>() : ""},
              {"unread", r.is_object() && holds_label(r, "UNREAD")},
              {"starred", r.is_object() && holds_label(r, "STARRED")}};
}

Result<Json> list_gmail(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  // One deadline covers all the batches of the page. Once it passes, the messages not yet
  // requested fail at once and are listed as placeholders.
  auto deadline = std::chrono::steady_clock::now() + ctx.settings.metadata_deadline;
  auto filter = VQ_TRY(gmail_filter(request.filter));
  std::string query = trim_unicode(request.query);
  // Has to come before the dates are used: slashes only swaps characters and relies on the format
  // having been verified.
  VQ_TRY_STATUS(check_search_period(request));
  std::string dates;
  if (!request.since.empty()) dates += " after:" + slashes(request.since);
  if (!request.before.empty()) dates += " before:" + slashes(request.before);
  // Without includeSpamTrash Gmail leaves those messages out, and the spam and trash filters would
  // find nothing. For the text "invoice", the filter "unread" and since 2024-03-05, q is "invoice
  // is:unread after:2024/03/05".
  QueryPairs pairs = {{"includeSpamTrash", "true"},
                      {"maxResults", "20"},
                      {"q", query + filter.piece + dates},
                      {"pageToken", request.cursor}};
  if (filter.label) pairs.emplace_back("labelIds", *filter.label);
  auto reply = VQ_TRY(gmail_get(ctx, client, mailbox, "messages", pairs));
  Json messages = reply.is_object() && reply.contains("messages") ? reply["messages"] : Json::array();
  auto ids = VQ_TRY(check_gmail_message_ids(messages));
  Json items = Json::array();
  std::size_t partial = 0;
  // Each batch finishes before the next begins, so at most four requests run at a time. Ten ids go
  // out as 4, 4 and 2, and the order of Gmail's reply is kept.
  for (std::size_t at = 0; at < ids.size(); at += 4) {
    std::vector<std::string> batch(ids.begin() + at, ids.begin() + std::min(ids.size(), at + 4));
    auto results = gmail_metadata_in_parallel(ctx, batch, client, mailbox, deadline);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (results[i]) {
        items.push_back(std::move(*results[i]));
        continue;
      }
      // A message whose metadata failed keeps its place and id, marked with loadError, so one
      // failure doesn't cost the whole page. The count goes out as partialErrors.
      items.push_back({{"id", batch[i]}, {"subject", "Заголовок письма не загружен"}, {"loadError", true}});
      ++partial;
    }
  }
  auto token = reply.is_object() ? reply.find("nextPageToken") : reply.end();
  return Json{{"items", std::move(items)},
              {"nextCursor", token != reply.end() && token->is_string() ? *token : Json(nullptr)},
              {"partialErrors", partial}};
}

Result<Json> list_yandex(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  // Checks the period before connecting, so a bad date costs no IMAP session.
  VQ_TRY_STATUS(check_search_period(request));
  std::string dates;
  if (auto since = VQ_TRY(parse_search_date(request.since))) dates += " SINCE " + imap_date(*since);
  if (auto before = VQ_TRY(parse_search_date(request.before))) dates += " BEFORE " + imap_date(*before);
  auto session = VQ_TRY(yandex_imap_connect(ctx, mailbox));
  auto folder = VQ_TRY(yandex_folder_for_filter(session, request.filter));
  // EXAMINE opens the folder read-only, so listing can't change any flags.
  auto examined = session.command("EXAMINE", {folder});
  if (!examined || examined->status != "OK") return fail("Не удалось открыть входящие Яндекс Почты");
  // UIDs identify messages only together with this value. It goes into each message id and the
  // cursor, so a later request can tell when the numbering was reset.
  auto validity = reported_uidvalidity(*examined);
  if (!validity) return fail("Яндекс не вернул UIDVALIDITY");
  // Only the flag-based filters narrow the search here; for the others the choice of folder does
  // the work. "starred" and "important" both map to the one IMAP flag.
  std::string base = request.filter == "unread" ? "UNSEEN"
                     : (request.filter == "starred" || request.filter == "important") ? "FLAGGED"
                                                                                       : "ALL";
  std::string query = trim_unicode(request.query);
  // The search text travels as one quoted string (or a literal); nothing in it can end the command.
  auto found = query.empty() ? session.command("UID SEARCH " + base + dates)
                             : session.command("UID SEARCH CHARSET UTF-8 " + base + dates + " TEXT", {query});
  if (!found || found->status != "OK") return fail("Не удалось выполнить поиск Яндекс Почты");
  std::vector<std::uint32_t> uids;
  // Collects the numbers from every SEARCH line, skipping the word itself at index 0. Zero is
  // dropped because it is never a valid UID.
  for (const auto& line : found->untagged) {
    if (line.empty() || !line[0].is_atom("SEARCH")) continue;
    for (std::size_t i = 1; i < line.size(); ++i)
      if (auto n = imap_number(line[i]); n && *n > 0) uids.push_back(*n);
  }
  // Highest UID first puts the latest additions to the folder at the top. unique removes only
  // neighbours, so it needs the sort before it.
  std::sort(uids.rbegin(), uids.rend());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (!request.cursor.empty()) {
    auto cursor = VQ_TRY(parse_yandex_message_id(request.cursor));
    if (cursor.folder != folder) return fail("Обновите список писем");
    if (cursor.uidvalidity != *validity) return fail("Почтовый ящик обновился. Обновите список писем");
    // The cursor is the last UID of the previous page, and only lower ones remain. With UIDs 1 to
    // 45 the pages are 45–26, 25–6 and 5–1, with cursors 26, 6 and null. Comparing by value works
    // even if the cursor's message has since been deleted.
    std::erase_if(uids, [&](std::uint32_t u) { return u >= cursor.uid; });
  }
  bool more = uids.size() > kPageSize;
  if (more) uids.resize(kPageSize);
  Json items = Json::array();
  if (!uids.empty()) {
    std::string set;
    for (auto u : uids) set += (set.empty() ? "" : ",") + std::to_string(u);
    // PEEK fetches the headers without marking the messages as read.
    auto fetched = session.command("UID FETCH " + set + " (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])");
    if (!fetched || fetched->status != "OK") return fail("Не удалось загрузить письма Яндекс Почты");
    auto entries = fetch_items(*fetched);
    for (auto u : uids) {
      // The server may answer in any order, so entries are matched by UID to keep the page's
      // order. A UID with no entry is skipped, which can leave the page shorter than 20.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const FetchItem& e) { return e.uid == u; });
      if (it == entries.end()) continue;
      // IMAP flag names are case-insensitive, hence the lowering before the comparison.
      bool seen = std::any_of(it->flags.begin(), it->flags.end(), [](const std::string& f) { return to_lower_ascii(f) == "\\seen"; });
      bool flagged = std::any_of(it->flags.begin(), it->flags.end(), [](const std::string& f) { return to_lower_ascii(f) == "\\flagged"; });
      std::string head = it->body.value_or("");
      // With no header text, a lone blank line stands in as an empty header block. Only headers
      // were fetched, so the body fields are removed from the record afterwards.
      auto record = VQ_TRY(parse_message(head.empty() ? "\r\n" : head, yandex_message_id(folder, *validity, u), !seen, flagged));
      record.erase("body");
      record.erase("bodyHtml");
      record.erase("attachments");
      items.push_back(std::move(record));
    }
  }
  (void)session.command("LOGOUT");
  return Json{{"items", std::move(items)},
              {"nextCursor", more ? Json(yandex_message_id(folder, *validity, uids.back())) : Json(nullptr)}};
}

}  // namespace

// Either bound may be absent. Both dates have passed the fixed-width, zero-padded format by the
// time they are compared, so plain string order is date order. Equal dates are refused, as the end
// must be strictly later.
Status check_search_period(const Request& request) {
  auto since = VQ_TRY(parse_search_date(request.since));
  auto before = VQ_TRY(parse_search_date(request.before));
  if (since && before && !(request.since < request.before)) return fail("Конец периода должен быть позже начала");
  return {};
}

// Returns one result per id, in the order of ids, with failures as values in their slots. Starts a
// thread for every id, so the caller limits the batch size.
std::vector<Result<Json>> gmail_metadata_in_parallel(const MailContext& ctx, const std::vector<std::string>& ids,
                                                     const HttpClient& client, const Mailbox& mailbox,
                                                     std::chrono::steady_clock::time_point deadline) {
  std::vector<std::optional<Result<Json>>> slots(ids.size());
  {
    // The inner block makes the jthreads join before slots is read and while everything they
    // capture by reference still exists.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      try {
        // The index is captured by value because the loop moves on while the thread runs. Each
        // thread writes only its own slot, so no lock is needed.
        threads.emplace_back([&, i] {
          try {
            slots[i] = fetch_gmail_metadata_thread(ctx, ids[i], client, mailbox, deadline);
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it becomes this
            // id's error instead.
            slots[i] = fail("Получение заголовка прервалось");
          }
        });
      } catch (...) {
        // Reached when the thread itself couldn't be started; the other ids still go ahead.
        slots[i] = fail("Получение заголовка прервалось");
      }
    }
  }
  std::vector<Result<Json>> out;
  for (auto& s : slots) out.push_back(s ? std::move(*s) : fail("Получение заголовка прервалось"));
  return out;
}

// Any provider other than "google" is handled as a Yandex IMAP mailbox.
Result<Json> list_messages(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  if (mailbox.provider == "google") return list_gmail(ctx, mailbox, request);
  return list_yandex(ctx, mailbox, request);
}

}  // namespace velquin::mail
