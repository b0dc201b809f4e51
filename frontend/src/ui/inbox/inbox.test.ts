import { describe, expect, it } from "vitest";
import { addressesIn, draftPayload, forwardDraft, marksReadOnOpen, messageOf, readInList, replyDraft, sendVerdict, splitAddresses } from "./inboxModel";
import { messageFrameDocument, messageLink, sanitiseMessageHtml } from "./messageHtml";

const original = messageOf({
  id: "m1",
  threadId: "t-9",
  subject: "Счёт за март",
  from: '"Анна, бухгалтерия" <ann@example.org>',
  to: "me@example.com, Bob <bob@example.org>",
  replyTo: "",
  messageId: "<CAF1@mail.example.org>",
  date: Date.UTC(2024, 2, 5, 10, 0),
  body: "Добрый день.\r\nСчёт во вложении.",
});

describe("answering a message", () => {
  it.each([
    ["a reply goes to the sender and keeps the thread", false, { to: "ann@example.org", cc: "", subject: "Re: Счёт за март", inReplyTo: "CAF1@mail.example.org", threadId: "t-9" }],
    ["a reply to all leaves the mailbox itself out", true, { to: "ann@example.org", cc: "bob@example.org" }],
  ])("%s", (_, all, expected) => {
    expect(replyDraft(original, "ME@example.com", all)).toMatchObject(expected);
  });

  it("quotes the original and does not stack prefixes", () => {
    const reply = replyDraft({ ...original, subject: "RE: Счёт" }, "me@example.com");
    expect(reply.subject).toBe("RE: Счёт");
    expect(reply.body).toContain("> Добрый день.\n> Счёт во вложении.");
  });

  it.each([
    ["an id with a space", "<a b@c>"],
    ["an id without @", "<abc>"],
    ["an id with a line break", "<a@b\r\nBcc: x@y>"],
  ])("leaves out a reply id the core would refuse: %s", (_, messageId) => {
    expect(replyDraft({ ...original, messageId, threadId: "a.b" }, "me@example.com")).toMatchObject({ inReplyTo: "", threadId: "" });
  });

  it("forwards without reply headers", () => {
    expect(forwardDraft(original)).toMatchObject({ to: "", subject: "Fwd: Счёт за март", inReplyTo: "", threadId: "" });
  });

  it("hands each typed address to the core as its own entry", () => {
    expect(splitAddresses("a@x.org, b@y.org;\n c@z.org ,")).toEqual(["a@x.org", "b@y.org", "c@z.org"]);
    expect(draftPayload({ to: "a@x.org", cc: "", bcc: "h@x.org", subject: "s", body: "b", inReplyTo: "", threadId: "" })).toEqual({
      to: ["a@x.org"], cc: [], bcc: ["h@x.org"], subject: "s", body: "b",
    });
    expect(addressesIn('"Doe, John" <j@x.org>, k@y.org, <j@x.org>')).toEqual(["j@x.org", "k@y.org"]);
  });

  it.each([
    ["accepted", "sent"],
    ["failed", "failed"],
    ["unknown", "unknown"],
    ["submitting", "unknown"],
    ["something new", "unknown"],
  ])("tells the status %s as %s", (status, kind) => {
    expect(sendVerdict(status).kind).toBe(kind);
  });
});

describe("opening a message", () => {
  const box = { id: "b", email: "me@example.com", provider: "yandex", canSend: false, canManage: true };
  it.each([
    ["an unread message in a mailbox that may be changed", true, box, true],
    ["a message already read", false, box, false],
    ["a mailbox connected without the right to change mail", true, { ...box, canManage: false }, false],
    ["no mailbox", true, null, false],
  ])("marks it read: %s", (_, unread, mailbox, expected) => {
    expect(marksReadOnOpen({ ...original, unread }, mailbox)).toBe(expected);
  });

  it("shows the item read where it was", () => {
    const item = { subject: "", from: "", date: 0, snippet: "", starred: false };
    const items = [{ ...item, id: "a", unread: true }, { ...item, id: "b", unread: true }];
    expect(readInList(items, "b").map((i) => [i.id, i.unread])).toEqual([["a", true], ["b", false]]);
  });
});

describe("a message's HTML", () => {
  it("keeps no script, handler, form or frame", () => {
    const { html } = sanitiseMessageHtml(
      `<p onclick="steal()">Hi<script>steal()</script></p><a href="javascript:steal()">x</a><form action="https://evil.example"><input name=a></form>` +
        `<iframe src="https://evil.example"></iframe><img src=x onerror="steal()"><svg><script>steal()</script></svg><a href="https://ok.example" target="_top">ok</a>`,
    );
    expect(html).not.toMatch(/script|onclick|onerror|javascript:|<form|<input|<iframe|<svg|target=/i);
    expect(html).toContain('href="https://ok.example"');
  });

  it("holds back every picture that would load from outside until it is given", () => {
    const source = `<img src="https://tracker.example/p.gif"><img src="cid:logo@x"><img src="data:image/png;base64,AAAA"><img srcset="https://a.example/x.png 2x"><table background="https://b.example/bg.png"></table>`;
    const held = sanitiseMessageHtml(source);
    expect(held.heldImages).toEqual(["https://tracker.example/p.gif", "cid:logo@x"]);
    expect(held.html).not.toMatch(/ src="https|srcset|background=/);
    expect(held.html).toContain('src="data:image/png;base64,AAAA"');
    const shown = sanitiseMessageHtml(source, new Map([["https://tracker.example/p.gif", "data:image/gif;base64,R0lG"]]));
    expect(shown.html).toContain('src="data:image/gif;base64,R0lG"');
    expect(shown.heldImages).toEqual(["cid:logo@x"]);
  });

  it("keeps nothing that would fetch: sources, posters, media, imports, fonts and styles' addresses", () => {
    const source =
      `<picture><source srcset="https://t.example/a.png 2x"><img src="https://t.example/b.png"></picture>` +
      `<video poster="https://t.example/p.png" src="https://t.example/v.mp4"><source src="https://t.example/v.webm"><track src="https://t.example/t.vtt"></video>` +
      `<audio src="https://t.example/a.ogg"></audio>` +
      `<style>@import url(https://t.example/i.css); @font-face{font-family:x;src:url(https://t.example/f.woff)} p{background:url(https://t.example/bg.png)}</style>` +
      `<p style="background-image:url('https://t.example/s.png');color:red">x</p>` +
      `<p style="--a:url(https://t.example/v1.png);background-image:var(--a)">y</p>` +
      `<div style="background:url(data:image/png;base64,AAAA)">z</div>`;
    const held = sanitiseMessageHtml(source);
    // only the held pictures' own marks still name an address
    expect(held.html.replace(/ data-held-src="[^"]*"/g, "")).not.toMatch(/t\.example/);
    expect(held.heldImages).toEqual(expect.arrayContaining(["https://t.example/b.png", "https://t.example/p.png", "https://t.example/s.png"]));
    expect(held.html).toContain("color: red");
    expect(held.html).toContain("data:image/png;base64,AAAA");
    const shown = sanitiseMessageHtml(source, new Map([["https://t.example/s.png", "data:image/png;base64,QkJC"], ["https://t.example/p.png", "data:image/png;base64,UFBQ"]]));
    expect(shown.html).toContain('poster="data:image/png;base64,UFBQ"');
    expect(shown.html).toContain("data:image/png;base64,QkJC");
    expect(shown.heldImages).not.toContain("https://t.example/s.png");
  });

  it.each([
    ["a web page opens in the browser", "https://news.example/a?b=1", { kind: "open", url: "https://news.example/a?b=1" }],
    ["an address with blanks around it", "  http://x.example/  ", { kind: "open", url: "http://x.example/" }],
    ["a mail address", "mailto:ann@example.org", { kind: "open", url: "mailto:ann@example.org" }],
    ["a place in the message scrolls", "#part%202", { kind: "fragment", id: "part 2" }],
    ["a script address does nothing", "javascript:alert(1)", { kind: "none" }],
    ["a scheme split by a control character", "java\tscript:alert(1)", { kind: "none" }],
    ["a local file does nothing", "file:///etc/passwd", { kind: "none" }],
    ["a page of the app does nothing", "/settings", { kind: "none" }],
    ["a bare # does nothing", "#", { kind: "none" }],
    ["no address", null, { kind: "none" }],
  ])("a link: %s", (_, href, expected) => {
    expect(messageLink(href)).toEqual(expected);
  });

  it("puts the frame under a policy that loads nothing but inline pictures", () => {
    expect(messageFrameDocument("<p>x</p>")).toContain(`content="default-src 'none'; img-src data:;`);
  });
});
