// The outgoing message: a plain address as the builder reads it, and the text/plain message of a
// draft built with GMime, with CRLF line ends throughout.
#include "mail/gmime_library.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

constexpr std::string_view kBadAddress = "Укажите корректный email получателя";
constexpr std::string_view kBuildFailed = "Не удалось подготовить письмо";

// Every line end of the draft (CRLF, LF or a lone CR) as `eol`.
std::string with_line_ends(std::string_view body, std::string_view eol) {
  // The reserve is a first guess: with a two-byte `eol` the result can outgrow it. For "a\r\nb\rc"
  // and eol "\n" the loop gives "a\nb\nc".
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r' && body[i] != '\n') {
      out += body[i];
      continue;
    }
    out += eol;
    // Skips the LF of a CRLF pair so the pair counts as one line end; "\n\r" still counts as two.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
  }
  return out;
}

// GMime writes the line ends of text it encodes as lines (7bit, quoted-printable) as CRLF, but
// base64 carries the bytes as given: text must then already be in its canonical CRLF form.
void set_body(GMimeTextPart* part, std::string_view body) {
  auto* mime_part = reinterpret_cast<GMimePart*>(part);
  // The text has to be in the part before an encoding can be chosen, since GMime picks it by
  // looking at the content. LF is the form its line encoders expect here.
  gm().g_mime_text_part_set_text(part, with_line_ends(body, "\n").c_str());
  // The 7-bit constraint keeps raw 8-bit bytes out of the message: text outside ASCII becomes
  // quoted-printable or base64, whichever suits the content.
  auto encoding = gm().g_mime_part_get_best_content_encoding(mime_part, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) gm().g_mime_text_part_set_text(part, with_line_ends(body, "\r\n").c_str());
  gm().g_mime_text_part_set_charset(part, "utf-8");
  gm().g_mime_part_set_content_encoding(mime_part, encoding);
}

// Owns the options through the destructor. They are not a GObject, so GPtr, which calls
// g_object_unref, cannot hold them.
struct FormatOptions {
  GMimeFormatOptions* p = gm().g_mime_format_options_new();
  ~FormatOptions() {
    if (p) gm().g_mime_format_options_free(p);
  }
};

bool plain_address_syntax(const std::string& text) {
  GPtr<InternetAddressList> list(gm().internet_address_list_parse(nullptr, text.c_str()));
  if (!list || gm().internet_address_list_length(list.get()) != 1) return false;
  InternetAddress* a = gm().internet_address_list_get_address(list.get(), 0);
  // An address group is also an InternetAddress but has no addr-spec. The type is checked first
  // because the cast below is valid for mailboxes only.
  if (!gm().g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(a), gm().internet_address_mailbox_get_type()))
    return false;
  const char* name = gm().internet_address_get_name(a);
  const char* addr = gm().internet_address_mailbox_get_addr(reinterpret_cast<InternetAddressMailbox*>(a));
  // Comparing with the input refuses text from which the parser dropped or rewrote something, so
  // the accepted string is exactly what the headers will carry.
  return (!name || !*name) && addr && text == addr;
}

}  // namespace

// The cheap byte tests come first and the library is needed only for text that passes them. Every
// refusal, a library that fails to load included, gives the same message.
Result<std::string> parse_mail_address(std::string_view text) {
  if (text.empty() || text.size() > 254) return fail(std::string(kBadAddress));
  // The bytes are read as unsigned so that those from 0x80 up compare correctly. Refusing controls
  // keeps CR and LF out of headers and SMTP commands, and NUL out of the C strings passed to
  // GMime.
  for (unsigned char c : text)
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || c == '<' || c == '>') return fail(std::string(kBadAddress));
  // Both sides of the last '@' must be non-empty: "@x.org" fails on at == 0 and "a@" on at + 1 ==
  // size.
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return fail(std::string(kBadAddress));
  if (!gmime_library() || !plain_address_syntax(std::string(text))) return fail(std::string(kBadAddress));
  return std::string(text);
}

// The first bad address fails the whole list. Order and duplicates are kept; compose_message
// removes duplicates itself.
Result<std::vector<std::string>> collect_mail_recipients(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(VQ_TRY(parse_mail_address(t)));
  return out;
}

Result<ComposedMessage> compose_message(const Draft& d, const Mailbox& mailbox, std::string_view delivery_id,
                                        std::string_view sender) {
  if (!gmime_library()) return fail(std::string(kBuildFailed));
  GPtr<GMimeMessage> message(gm().g_mime_message_new(FALSE));
  if (!message) return fail(std::string(kBuildFailed));
  // A second view of the same object, not a new reference: it is valid only while `message` lives.
  auto* object = reinterpret_cast<GMimeObject*>(message.get());
  std::string from(sender);
  gm().g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, from.c_str());
  std::string domain = mailbox.email.substr(mailbox.email.rfind('@') + 1);
  gm().g_mime_message_set_message_id(message.get(), fmt::format("{}@{}", delivery_id, domain).c_str());
  gm().g_mime_message_set_subject(message.get(), d.subject.c_str(), "utf-8");
  if (!d.inReplyTo.empty()) {
    // set_header writes the value as given, so the brackets must be added by hand, unlike for the
    // Message-ID.
    std::string id = "<" + d.inReplyTo + ">";
    gm().g_mime_object_set_header(object, "In-Reply-To", id.c_str(), nullptr);
    gm().g_mime_object_set_header(object, "References", id.c_str(), nullptr);
  }

  ComposedMessage out;
  // Only the Gmail API reads blind copies from the message; over SMTP they go in the envelope alone.
  bool bcc_in_headers = mailbox.provider == "google";
  const std::pair<const std::vector<std::string>*, GMimeAddressType> lists[] = {
      {&d.to, GMIME_ADDRESS_TYPE_TO}, {&d.cc, GMIME_ADDRESS_TYPE_CC}, {&d.bcc, GMIME_ADDRESS_TYPE_BCC}};
  for (const auto& [list, type] : lists)
    for (const auto& text : *list) {
      // Each address is parsed again here, so the message and envelope hold checked addresses even
      // if the caller skipped collect_mail_recipients.
      std::string addr = VQ_TRY(parse_mail_address(text));
      if (type != GMIME_ADDRESS_TYPE_BCC || bcc_in_headers)
        gm().g_mime_message_add_mailbox(message.get(), type, nullptr, addr.c_str());
      // The envelope lists each address once, by exact match, and includes blind copies. With To
      // a, b and Cc a, recipients are a, b while the Cc header still names a.
      if (std::find(out.recipients.begin(), out.recipients.end(), addr) == out.recipients.end())
        out.recipients.push_back(addr);
    }

  GPtr<GMimeTextPart> part(gm().g_mime_text_part_new_with_subtype("plain"));
  if (!part) return fail(std::string(kBuildFailed));
  set_body(part.get(), d.body);
  // The message takes its own reference to the part, so `part` may release its one at the end of
  // the function.
  gm().g_mime_message_set_mime_part(message.get(), reinterpret_cast<GMimeObject*>(part.get()));

  GDateTime* now = gm().g_date_time_new_now_local();
  if (!now) return fail(std::string(kBuildFailed));
  gm().g_mime_message_set_date(message.get(), now);
  gm().g_date_time_unref(now);

  FormatOptions options;
  if (!options.p) return fail(std::string(kBuildFailed));
  gm().g_mime_format_options_set_newline_format(options.p, GMIME_NEWLINE_FORMAT_DOS);
  // Serialised last, once headers, body and date are all set. The DOS newline format above makes
  // every written line end CRLF.
  out.bytes = to_bytes([&](GMimeStream* s) { gm().g_mime_object_write_to_stream(object, options.p, s); });
  if (out.bytes.empty()) return fail(std::string(kBuildFailed));
  return out;
}

}  // namespace velquin::mail
