// Yandex Mail over IMAP: the session of one operation (TLS, greeting, XOAUTH2), message ids that
// name folder, UIDVALIDITY and UID, the folder a list filter means, and the reading of replies.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

constexpr std::string_view kConnectionLost =
    "Соединение с Яндекс Почтой прервалось во время авторизации. Повторите подключение. Код: "
    "YANDEX_IMAP_CONNECTION_ERROR";
constexpr std::string_view kAuthRejected =
    "Яндекс не принял OAuth-доступ к IMAP. Проверьте, что IMAP и «Пароли приложений и OAuth-токены» включены для "
    "выбранного в браузере ящика, затем подключите его заново. Код: YANDEX_IMAP_AUTH_REJECTED";
constexpr std::string_view kAuthProtocol =
    "Не удалось согласовать протокол авторизации с Яндекс Почтой. Код: YANDEX_IMAP_PROTOCOL_ERROR";
constexpr std::string_view kAuthOther = "Не удалось авторизоваться в Яндекс Почте. Код: YANDEX_IMAP_AUTH_ERROR";

// Reads a decimal number from 1 to 4294967295, the range IMAP gives to UID and UIDVALIDITY. One
// leading plus is accepted.
Result<std::uint32_t> id_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fail("Некорректный ID письма");
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("Некорректный ID письма");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n never exceeds 32 bits before the next multiplication and the
    // 64-bit sum can't overflow, however long the text is.
    if (n > 0xFFFFFFFFull) return fail("Некорректный ID письма");
  }
  if (n == 0) return fail("Некорректный ID письма");
  return static_cast<std::uint32_t>(n);
}

// Splits at the first colon. A further colon lands in the UID part, where id_number refuses it as
// a non-digit.
Result<std::pair<std::uint32_t, std::uint32_t>> parse_uidvalidity_uid(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return fail("Некорректный ID письма");
  auto validity = VQ_TRY(id_number(s.substr(0, colon)));
  auto uid = VQ_TRY(id_number(s.substr(colon + 1)));
  return std::pair{validity, uid};
}

// Anything but the three named filters means the archive, so the caller must have refused unknown
// filters before.
std::string special_use_of(std::string_view filter) {
  if (filter == "sent") return "\\Sent";
  if (filter == "spam") return "\\Junk";
  if (filter == "trash") return "\\Trash";
  return "\\Archive";
}

// The names tried when no listed folder carries the matching attribute from special_use_of.
std::string fallback_name_of(std::string_view filter) {
  if (filter == "sent") return "Sent";
  if (filter == "spam") return "Spam";
  if (filter == "trash") return "Trash";
  return "Archive";
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b); }

}  // namespace

// Maps each kind of failure to a text with its own code. A TLS failure has no text of its own and
// gets the general one.
std::string yandex_imap_auth_error_text(const ImapError& e) {
  switch (e.kind) {
    case ImapFailure::Io: return std::string(kConnectionLost);
    case ImapFailure::No: return std::string(kAuthRejected);
    case ImapFailure::Bad:
    case ImapFailure::Protocol: return std::string(kAuthProtocol);
    case ImapFailure::Tls: break;
  }
  return std::string(kAuthOther);
}

// Returns a session only once it is logged in. Each step has its own error text, so the user can
// tell an unreachable server from a failed certificate check or a refused token.
Result<ImapSession> yandex_imap_connect(const MailContext& ctx, const Mailbox& mailbox) {
  const auto& s = ctx.settings;
  // A fixed point in time for the whole session, beside the limits for connecting and for single
  // reads and writes: many slow replies, each within its limit, still can't stretch the session
  // past it.
  auto deadline = std::chrono::steady_clock::now() + s.imap_session_deadline;
  auto session = imap_connect(s.yandex_imap_host, s.yandex_imap_port, {s.imap_connect_timeout, s.imap_io_timeout, deadline});
  if (!session) {
    switch (session.error().stage) {
      case ConnectStage::Resolve: return fail("Сервер Яндекс Почты недоступен");
      case ConnectStage::NoAddress: return fail("Сервер Яндекс Почты не найден");
      case ConnectStage::Connect: return fail("Не удалось подключиться к Яндекс Почте");
      case ConnectStage::TlsSetup: return fail("TLS почты недоступен");
      case ConnectStage::Handshake: return fail("Не удалось проверить защищённое подключение Яндекс Почты");
    }
  }
  if (!session->read_greeting()) return fail("Некорректный ответ Яндекс Почты");
  // authenticate_yandex_imap
  const std::string& address = mailbox.email;
  const std::string& token = mailbox.accessToken;
  // Byte 0x01 separates the fields of the XOAUTH2 string built below. Refusing control characters
  // keeps an address or token from ending its field early and adding another.
  if (address.empty() || address.size() > 320 || address.find('@') == std::string::npos || has_control_char(address) ||
      token.empty() || token.size() > 16384 || has_control_char(token))
    return fail("Некорректные данные подключения Яндекс Почты");
  // The literal is split before "auth" on purpose: in "\x01auth" the letter a would be read as one
  // more hex digit of the escape.
  std::string initial = "user=" + address + "\x01" + "auth=Bearer " + token + "\x01\x01";
  auto reply = session->authenticate("XOAUTH2", base64_encode(initial));
  if (!reply) return fail(yandex_imap_auth_error_text(reply.error()));
  // NO means the server understood the request but refused the access, so the user is pointed to
  // the mailbox settings. Any other status except OK is treated as a protocol problem.
  if (reply->status == "NO") return fail(yandex_imap_auth_error_text({ImapFailure::No, {}}));
  if (reply->status != "OK") return fail(yandex_imap_auth_error_text({ImapFailure::Bad, {}}));
  return std::move(*session);
}

// Reads both forms that yandex_message_id writes. "7:42" is UID 42 in INBOX under UIDVALIDITY 7.
// With a folder, its encoded name and another colon come first.
Result<YandexMessageId> parse_yandex_message_id(std::string_view text) {
  if (text.size() > 2048) return fail("Некорректный ID письма");
  auto colons = std::count(text.begin(), text.end(), ':');
  if (colons == 1) {
    auto [v, u] = VQ_TRY(parse_uidvalidity_uid(text));
    return YandexMessageId{"INBOX", v, u};
  }
  auto first = text.find(':');
  if (first == std::string_view::npos) return fail("Некорректный ID письма");
  std::string_view encoded = text.substr(0, first);
  auto folder = base64url_decode_strict(encoded);
  if (!folder) return fail("Некорректный ID письма");
  // The checks apply to the decoded name, so the limit of 512 counts its real bytes and not the
  // longer base64url text.
  if (!valid_utf8(*folder) || folder->empty() || folder->size() > 512 || has_control_char(*folder))
    return fail("Некорректная почтовая папка");
  // What follows the folder must be exactly two numbers, so an id with three or more colons fails
  // here.
  auto [v, u] = VQ_TRY(parse_uidvalidity_uid(text.substr(first + 1)));
  return YandexMessageId{std::move(*folder), v, u};
}

// The folder name is encoded because it may contain colons or any other characters. The base64url
// alphabet has no colon, so the first one in the id always ends the folder.
std::string yandex_message_id(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid) {
  if (folder == "INBOX") return fmt::format("{}:{}", uidvalidity, uid);
  return fmt::format("{}:{}:{}", base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(folder.data()), folder.size())),
                     uidvalidity, uid);
}

// Filters that live in the inbox are answered without asking the server. For the others the folder
// has to be found in its list, because its name may differ from one mailbox to the next.
Result<std::string> yandex_folder_for_filter(ImapSession& session, std::string_view filter) {
  if (filter.empty() || filter == "all" || filter == "inbox" || filter == "unread" || filter == "starred" ||
      filter == "important")
    return std::string("INBOX");
  if (filter == "social" || filter == "promotions")
    return fail("Яндекс не передаёт категории «Рассылки» и «Соцсети» через IMAP");
  if (filter != "sent" && filter != "spam" && filter != "trash" && filter != "archive") return fail("Неизвестный фильтр");
  auto listed = session.command("LIST", {"", "*"});
  if (!listed || listed->status != "OK") return fail("Не удалось получить папки Яндекс Почты");
  // Each LIST line: attributes, delimiter, name.
  std::vector<std::pair<std::vector<std::string>, std::string>> folders;
  for (const auto& line : listed->untagged) {
    if (line.size() < 4 || !line[0].is_atom("LIST") || line[1].kind != ImapValue::Kind::List) continue;
    // A name that is NIL or a list is no folder name, so the line is skipped and the rest of the
    // list is still used.
    if (line[3].kind == ImapValue::Kind::Nil || line[3].kind == ImapValue::Kind::List) continue;
    std::vector<std::string> attrs;
    for (const auto& a : line[1].items) attrs.push_back(a.text);
    folders.emplace_back(std::move(attrs), line[3].text);
  }
  std::string wanted = special_use_of(filter);
  // The attributes of all folders are searched before any name is compared. A folder
  // "Отправленные" marked \Sent therefore wins over an unmarked one called "Sent", even if that
  // one is listed first.
  for (const auto& [attrs, name] : folders)
    for (const auto& a : attrs)
      if (iequals(a, wanted)) return name;
  std::string fallback = fallback_name_of(filter);
  // Reached only when no folder carries the wanted attribute. Names are compared without regard to
  // ASCII case, but the server's own spelling is returned.
  for (const auto& [attrs, name] : folders)
    if (iequals(name, fallback)) return name;
  return fail("Почтовая папка не найдена у провайдера");
}

// Returns the first readable value, or nothing if the server reported none. Without it the caller
// can't tell whether UIDs remembered from earlier still name the same messages.
std::optional<std::uint32_t> reported_uidvalidity(const ImapResponse& r) {
  for (const auto& line : r.untagged) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const auto& v = line[i];
      if (v.kind != ImapValue::Kind::Atom || !v.text.starts_with("[")) continue;
      if (to_lower_ascii(v.text).starts_with("[uidvalidity ")) {
        // The prefix "[uidvalidity " is 13 characters long. From "[UIDVALIDITY 7]" this leaves
        // "7]", and the next line drops the bracket.
        std::string digits = v.text.substr(13);
        if (!digits.empty() && digits.back() == ']') digits.pop_back();
        auto n = imap_number(ImapValue{ImapValue::Kind::Atom, digits, {}});
        if (n) return *n;
      }
    }
  }
  return std::nullopt;
}

// Turns each FETCH line into one item. A server may send FETCH lines nobody asked for, for
// instance when flags change, so an item can lack a body or a size.
std::vector<FetchItem> fetch_items(const ImapResponse& r) {
  std::vector<FetchItem> out;
  for (const auto& line : r.untagged) {
    if (line.size() < 3 || !line[1].is_atom("FETCH") || line[2].kind != ImapValue::Kind::List) continue;
    FetchItem item;
    const auto& kv = line[2].items;
    // The list alternates names and values, hence the step of two. A name left without a value at
    // the end is ignored, and so are unknown names.
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
      std::string key = to_lower_ascii(kv[i].text);
      const ImapValue& val = kv[i + 1];
      if (key == "uid") {
        if (auto n = imap_number(val)) item.uid = *n;
      } else if (key == "flags" && val.kind == ImapValue::Kind::List) {
        for (const auto& f : val.items) item.flags.push_back(f.text);
      } else if (key == "rfc822.size") {
        // A value that is not a number leaves the field as it was instead of failing the whole
        // reply.
        if (auto n = imap_number(val)) item.size = *n;
      } else if ((key.starts_with("body[") || key == "rfc822") && val.kind == ImapValue::Kind::String) {
        // Only the first body of a line is kept. A NIL body is not a string, so it leaves the item
        // without one, which differs from an empty body.
        if (!item.body) item.body = val.text;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velquin::mail
