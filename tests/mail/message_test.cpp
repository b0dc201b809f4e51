// Raw messages become the reading record: which parts are the text and the HTML body, which are
// attachments (inline images by their content id, nested messages), encoded headers, broken
// transfer encodings, and messages built to exhaust the reader.
#include <gtest/gtest.h>

#include "mail/mail_internal.h"

namespace velquin::mail {
namespace {

// The literals in this file have bare line feeds, while mail lines end in CRLF. Text that already
// has CRLF would come out with two carriage returns, so pass it LF text only.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Gives the first attachment with this name, or null when none has it. The pointer leads into
// `record`, which has to outlive it.
const Json* attachment_named(const Json& record, std::string_view name) {
  for (const auto& a : record["attachments"])
    if (a["name"] == name) return &a;
  return nullptr;
}

// The part tree: mixed holds an alternative, a CSV file and a nested message; the alternative
// offers plain text or a related group of the HTML and its image. The HTML refers to the image by
// its Content-ID without the angle brackets. The tests compare decoded values of these parts, so
// an edit here has to be carried over to them.
const std::string kMixed = crlf(R"(From: =?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.ru>
To: user@example.com, "Team" <team@example.com>
Subject: =?UTF-8?B?0J7RgtGH0ZHRgiDQt9CwINC80LDRgNGC?=
Date: Tue, 03 Mar 2026 10:15:00 +0300
Message-ID: <report-1@example.ru>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

--outer
Content-Type: multipart/alternative; boundary="alt"

--alt
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

=D0=A1=D0=BC. =D0=B2=D0=BB=D0=BE=D0=B6=D0=B5=D0=BD=D0=B8=D0=B5
--alt
Content-Type: multipart/related; boundary="rel"

--rel
Content-Type: text/html; charset=utf-8

<html><head><style>p{color:red}</style></head><body><p>See&nbsp;the <b>chart</b><img src="cid:chart@x"></p></body></html>
--rel
Content-Type: image/png
Content-ID: <chart@x>
Content-Transfer-Encoding: base64

iVBORw0KGgo=
--rel--
--alt--
--outer
Content-Type: text/csv; name="report.csv"
Content-Disposition: attachment; filename="report.csv"
Content-Transfer-Encoding: base64

bW9udGgsc3VtCjEsMTAK
--outer
Content-Type: message/rfc822

From: a@b
Subject: inner

inner body
--outer--
)");

TEST(MessageReading, ChoosesBodiesAndListsAttachments) {
  auto record = parse_message(kMixed, "1:5", true, false);
  ASSERT_TRUE(record) << record.error().message;
  const Json& r = *record;
  EXPECT_EQ(r["subject"], "Отчёт за март");
  EXPECT_EQ(r["from"], "Иван Петров <ivan@example.ru>");
  EXPECT_EQ(r["to"], "user@example.com, Team <team@example.com>");
  EXPECT_EQ(r["messageId"], "report-1@example.ru");
  // 10:15 at +0300 is 07:15 UTC, kept as milliseconds since the epoch: 1772522100 seconds times
  // 1000.
  EXPECT_EQ(r["date"], 1772522100000);
  EXPECT_EQ(r["body"], "См. вложение");
  EXPECT_NE(r["bodyHtml"].get<std::string>().find("<b>chart</b>"), std::string::npos);
  EXPECT_EQ(r["unread"], true);

  const Json* csv = attachment_named(r, "report.csv");
  ASSERT_TRUE(csv) << r["attachments"].dump();
  EXPECT_EQ((*csv)["type"], "text/csv");
  EXPECT_EQ((*csv)["inline"], false);
  // The size is that of the decoded file: 20 base64 characters without padding make 20 / 4 * 3 =
  // 15 bytes.
  EXPECT_EQ((*csv)["size"], 15);
  // The image has no file name, so it is found by its content id. Starting from false makes a
  // missing image fail as well as one not marked inline.
  bool inline_image = false;
  for (const auto& a : r["attachments"])
    if (a["contentId"] == "chart@x") inline_image = a["inline"].get<bool>();
  EXPECT_TRUE(inline_image) << r["attachments"].dump();
  // The nested message is one attachment of its own, its body not mixed into ours.
  EXPECT_EQ(r["body"].get<std::string>().find("inner body"), std::string::npos);
  bool nested = false;
  for (const auto& a : r["attachments"]) nested = nested || a["type"] == "message/rfc822";
  EXPECT_TRUE(nested);

  // The file is read from the raw message, not from the record, so an id listed by parse_message
  // has to lead to the same part here.
  auto file = read_attachment(kMixed, (*csv)["id"].get<std::string>());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(base64_decode((*file)["base64"].get<std::string>()).value(), "month,sum\n1,10\n");
  EXPECT_EQ((*file)["sha256"], sha256_hex(std::string("month,sum\n1,10\n")));
  // In turn: no number, not a number, no prefix, a number too big for 64 bits, and one past the
  // last part of this message.
  for (std::string bad : {"part-", "part-x", "1", "part-99999999999999999999999", "part-400"})
    EXPECT_FALSE(read_attachment(kMixed, bad)) << bad;
}

// A forwarded message is listed under its subject, as a file to save and open again; its own
// file name, when it has one, still comes first.
TEST(MessageReading, NamesAnAttachedMessageByItsSubject) {
  // Separators and control characters become spaces, and the subject is cut to 120 characters
  // before .eml is added, so 300 x's give a name of 124. A missing or blank subject falls back to
  // a numbered name.
  struct Case {
    std::string label, part_headers, inner_subject, name;
  } cases[] = {
      {"encoded subject", "", "Subject: =?UTF-8?B?0KHRh9GR0YIg0LfQsCDQsNC/0YDQtdC70Yw=?=\n", "Счёт за апрель.eml"},
      {"subject with separators and controls", "", "Subject: a/b\\c\td\n", "a b c d.eml"},
      {"no subject", "", "", "attachment-2"},
      {"blank subject", "", "Subject:   \n", "attachment-2"},
      {"its own file name", "Content-Disposition: attachment; filename=\"fwd.eml\"\n", "Subject: inner\n", "fwd.eml"},
      {"a very long subject", "", "Subject: " + std::string(300, 'x') + "\n", std::string(120, 'x') + ".eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // `part_headers` is empty or ends with its own line feed, so the one added after it makes the
    // blank line that closes the part's headers. Without that line the inner From and Subject
    // would be read as headers of the part. The same holds for `inner_subject` and the inner body.
    std::string raw = crlf("From: a@b\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                           "--b\nContent-Type: text/plain\n\nsee the forward\n"
                           "--b\nContent-Type: message/rfc822\n" + c.part_headers + "\n"
                           "From: c@d\n" + c.inner_subject + "\ninner body\n--b--\n");
    auto record = parse_message(raw, "1:1", false, false);
    ASSERT_TRUE(record) << record.error().message;
    const Json* nested = nullptr;
    for (const auto& a : (*record)["attachments"])
      if (a["type"] == "message/rfc822") nested = &a;
    ASSERT_TRUE(nested) << (*record)["attachments"].dump();
    EXPECT_EQ((*nested)["name"], c.name);
    // The number is not a count of attachments: this is the only attached message, yet it gets 2,
    // the same number as in the fallback name attachment-2.
    EXPECT_EQ((*nested)["id"], "part-2");
  }
}

TEST(MessageReading, HtmlOnlyMessagesGetATextBodyAndBrokenEncodingsAreMarked) {
  std::string html_only = crlf(R"(From: shop@example.com
Subject: =?koi8-r?Q?=F3=CB=C9=C4=CB=C1?=
Content-Type: text/html; charset=utf-8

<html><head><title>t</title><script>alert(1)</script></head><body><p>Скидка&nbsp;10&#37;</p><p>до&nbsp;пятницы</p></body></html>
)");
  auto r = parse_message(html_only, "x", false, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["subject"], "Скидка");
  // The no-break space stays one (bytes C2 A0) and each paragraph gets its own line. The literal
  // is split before 10 because a hex escape takes in all hex digits that follow it.
  EXPECT_EQ((*r)["body"], "Скидка\xC2\xA0" "10%\nдо\xC2\xA0пятницы");
  EXPECT_EQ((*r)["body"].get<std::string>().find("alert"), std::string::npos);

  std::string broken = crlf(R"(From: a@b
Subject: broken
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="b"

--b
Content-Type: text/plain; charset=utf-8

hello
--b
Content-Type: application/pdf; name="x.pdf"
Content-Disposition: attachment; filename="x.pdf"
Content-Transfer-Encoding: base64

JVBERi0x*#not base64 at all
--b--
)");
  // One damaged attachment does not cost the reader the message: the text is there and the file is
  // listed with decodingError set, and the failure comes when that file is read.
  auto b = parse_message(broken, "y", false, false);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ((*b)["body"], "hello");
  const Json* pdf = attachment_named(*b, "x.pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ((*pdf)["decodingError"], true);
  auto read = read_attachment(broken, (*pdf)["id"].get<std::string>());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Кодировка вложения повреждена. Обновите оригинал письма");
}

TEST(MessageReading, RefusesMessagesBuiltToExhaustTheReader) {
  // 2500 multiparts with one part in each make 5000 parts below the top one, at a shallow depth,
  // so the count is what is tested here.
  std::string many = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (int i = 0; i < 2500; ++i)
    many += fmt::format("--b\r\nContent-Type: multipart/alternative; boundary=\"c{0}\"\r\n\r\n--c{0}\r\n\r\nx\r\n--c{0}--\r\n", i);
  many += "--b--\r\n";
  EXPECT_FALSE(parse_message(many, "m", false, false));

  // 200 multiparts one inside another, none of them closed. Either outcome passes: an error, or a
  // record whose body leaves out the innermost text.
  std::string deep;
  for (int i = 0; i < 200; ++i)
    deep += fmt::format("Content-Type: multipart/mixed; boundary=\"b{}\"\r\n\r\n--b{}\r\n", i, i);
  deep += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  auto d = parse_message(deep, "d", false, false);
  if (d) {
    EXPECT_EQ((*d)["body"].get<std::string>().find("deep"), std::string::npos);
  }
  EXPECT_FALSE(parse_message("", "e", false, false));
}

TEST(HtmlToText, DropsMarkupAndKeepsLines) {
  // Brackets decoded from &lt; and &gt; are text, not a tag. Both numeric forms name the same
  // letter, as hex 416 is 1046. An unknown entity, or one without its semicolon, stays as written.
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"a<br>b<br/>c", "a\nb\nc"},
      {"<!-- hidden -->x &lt;y&gt; &amp; &#1046; &#x416;", "x <y> & Ж Ж"},
      {"<style>.a{}</style><template>t</template>  many   spaces ", "many spaces"},
      {"&unknown; &amp", "&unknown; &amp"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace velquin::mail
