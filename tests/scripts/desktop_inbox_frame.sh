#!/usr/bin/env bash
# The Inbox's message frame in the real desktop window under Xvfb: a Gmail mailbox of the mail
# stand-in is connected through the settings, its message is opened, and its HTML shows on the
# screen in a sandboxed frame that has no bridge and whose script never runs, and that asks the
# stand-in for none of the message's sources, posters, styles, imports or fonts; a real press on its
# link asks, then opens the address in the user's browser.
set -euo pipefail
bin=${1:?usage: desktop_inbox_frame.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_inbox_frame node curl /usr/bin/import /usr/bin/convert
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

xdesk_stand_in "$root/testing/fake-mail/server.mjs" mail
mail=$stand_in_url
# The message and the broker's answers, and a sign-in token of the user as the broker reads it.
token=$(MAIL="$mail" node -e '
  const part = (v) => Buffer.from(JSON.stringify(v)).toString("base64url");
  // every other way HTML asks for an address, each at the stand-in, which records what it is asked
  const ref = (name) => process.env.MAIL + "/ref/" + name;
  const refs = `<picture><source srcset="${ref("source.png")} 2x"><img alt="" src="${ref("picture.png")}"></picture>` +
    `<video poster="${ref("poster.png")}"></video>` +
    `<style>@import url(${ref("import.css")}); @font-face { font-family: vq; src: url(${ref("font.woff")}) } ` +
    `b { font-family: vq; background: url(${ref("style.png")}) }</style>` +
    `<p style="background-image: url(${ref("inline.png")})">Повестка ниже.</p>`;
  const raw = [
    "From: Ann <ann@example.org>", "To: tester@example.com",
    "Subject: =?utf-8?B?0JLRgdGC0YDQtdGH0LAg0LIg0YfQtdGC0LLQtdGA0LM=?=", "Message-ID: <meet-42@mail.example.org>",
    "Date: Tue, 05 Mar 2024 10:00:00 +0000", "MIME-Version: 1.0", "Content-Type: text/html; charset=\"utf-8\"", "",
    "<p style=\"font-size:28px\">Привет! Встречаемся в <b>четверг</b>.</p><img src=\"http://127.0.0.1:9/img/pixel.gif\">" +
      "<p style=\"font-size:28px\"><a id=\"vq-link\" href=\"https://example.org/meet\">Подробнее о встрече</a></p>" +
      "<script>window.top.postMessage(\"pwned\", \"*\"); document.title = \"pwned\";</script>" + refs, "",
  ].join("\r\n");
  const control = {
    email: "tester@example.com",
    googleConsent: process.env.MAIL + "/o/oauth2/v2/auth",
    broker: { pendingClaims: 1, status: "ready", grantRights: null, providers: [{ provider: "google", ready: true }] },
    gmail: { unread: 1, messages: [{ id: "m42", threadId: "thread42", labelIds: ["INBOX", "UNREAD"], raw,
      internalDate: String(Date.UTC(2024, 2, 5, 10)), snippet: "Привет! Встречаемся в четверг." }] },
  };
  fetch(process.env.MAIL + "/__control", { method: "POST", body: JSON.stringify(control) }).then((r) => {
    if (!r.ok) process.exit(1);
    const claims = { sub: "xvfb-user", aud: "velquin-platform", account_id: 7, iss: "velquin-id", type: "access", exp: Math.floor(Date.now() / 1000) + 86400 };
    console.log(`${part({ alg: "none" })}.${part(claims)}.sig`);
  });
') || fail "the mail stand-in took no control"
# the consent page opens in "the user's browser": here a program that only takes the address
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
xdesk_page_script "$here/desktop_inbox_frame.js" -e "s|@TOKEN@|$token|"
VELQUIN_GMAIL_API_ORIGIN=$mail VELQUIN_MAIL_API_ORIGIN=$mail VELQUIN_GOOGLE_OAUTH_AUTHORIZE_URL=$mail/o/oauth2/v2/auth \
  PATH="$work/bin:$PATH" VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_serve_clicks || fail "the page never finished its checks"
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
grep -q '^VQTEST FAIL' <<<"$lines" && fail "a check failed"
[ "$(grep -c '^VQTEST ok' <<<"$lines")" -eq 9 ] || fail "not every check ran"
for _ in $(seq 100); do grep -qx 'https://example.org/meet' "$work/opened" 2>/dev/null && break; sleep 0.1; done
grep -qx 'https://example.org/meet' "$work/opened" 2>/dev/null || fail "the link did not reach the user's browser: $(cat "$work/opened" 2>/dev/null)"
# the frame has been drawn and pressed by now: whatever it would load has been asked for
asked=$(curl -fsS "$mail/__control/requests") || fail "the mail stand-in did not say what it was asked"
refs=$(node -e 'const r = JSON.parse(process.argv[1]).filter((q) => q.path.startsWith("/ref/")).map((q) => q.path); console.log(r.join(" "))' "$asked")
[ -z "$refs" ] || fail "the message's frame asked for its references: $refs"
read -r _ _ x y w h <<<"$(grep '^VQTEST look ' <<<"$lines" | head -n1)"
[ -n "$h" ] || fail "the page did not say where the frame is"
# Text drawn in the frame gives many shades; an empty or failed frame gives one or two.
win=$(xdesk_main_window)
read -r _ _ wx wy <<<"$(xdesk_geometry "$win")"
colours=0
for _ in $(seq 50); do
  /usr/bin/import -window root "$work/shot.png" 2>/dev/null
  colours=$(/usr/bin/convert "$work/shot.png" -crop "${w}x${h}+$((wx + x))+$((wy + y))" +repage -format %k info:)
  [ "$colours" -gt 8 ] && break
  sleep 0.2
done
[ "$colours" -gt 8 ] || fail "the message's frame shows nothing on the screen ($colours colours)"
sed 's/^VQTEST /desktop_inbox_frame: /' <<<"$lines"
echo "desktop_inbox_frame: the frame shows the message ($colours colours)"
