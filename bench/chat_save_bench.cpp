// Saving a long chat as the page does: after each new message the whole chat goes to
// `chat_store_write` of the shipped program, against its floor, the same body posted to a bare
// loopback echo; in turns, spaced as a user's sends are spaced at the least. In the browser host
// the page's request is sent as Chromium sends it over one kept-alive connection; in the desktop
// window (under Xvfb) the page itself builds the chat, saves it through its bridge and posts the
// same text to the echo. Messages are about the size of a chat's real turns. Prints p50 and p95
// of each length and their ratio (the goal is at most 2 at 5,000 messages, in both hosts).
// Usage: bench_chat_save_bench [rounds=15] [browser|desktop|both]   (BENCH_GAP_MS, see Pacing)
#include <iostream>

#include "shipped_core.h"

using namespace velquin;

namespace {

constexpr int kWarmup = 3;
constexpr double kGoal = 2.0;
const long kLengths[] = {500, 2000, 5000};

Json message(long n) {
  std::string content;
  while (content.size() < 420)
    content += fmt::format("Сообщение {} о сборке проекта и настройке сервера, with some English words too. ", n);
  Json m = {{"id", fmt::format("{}-{}", n % 2 ? "asst" : "user", 1700000000000 + n)},
            {"role", n % 2 ? "assistant" : "user"},
            {"timestamp", 1700000000000 + n},
            {"content", content}};
  if (n % 2) m["duration"] = 1234;
  else m["userInput"] = content.substr(0, 40);
  return m;
}

std::string save_body(const std::string& chat, const Json& messages) {
  return dump_json(Json{{"cmd", "chat_store_write"}, {"args", {{"account", "bench"}, {"chatId", chat}, {"messages", messages}}}});
}

void browser_host(int rounds) {
  bench::ShippedCore core;
  bench::EchoServer echo;
  bench::Pacing pacing;
  bench::PageConnection ours(core.port(), core.token());
  bench::PageConnection bare(echo.port(), core.token());
  for (long length : kLengths) {
    Json messages = Json::array();
    for (long i = 0; i < length - rounds - kWarmup; ++i) messages.push_back(message(i));
    std::string chat = fmt::format("chat-{}", length);
    // The chat as it stood before this run: the first save of a chat after a start is not timed.
    (void)bench::timed_post(ours, save_body(chat, messages));
    std::string body;
    long next = static_cast<long>(messages.size());
    bench::Side a{"chat_store_write", {}}, b{"echo", {}};
    bench::interleave(
        pacing, kWarmup, rounds, [&] { return bench::timed_post(ours, body); }, [&] { return bench::timed_post(bare, body, "/echo", false); },
        a, b, [&] {
          messages.push_back(message(next++));
          body = save_body(chat, messages);
        });
    bench::report(fmt::format("browser host, {} messages ({} KiB body), {}", length, body.size() / 1024, pacing.describe()),
                  a, b, length == 5000 ? kGoal : 0);
  }
}

void desktop_window(int rounds) {
  if (!bench::DesktopWindow::available()) return;
  bench::EchoServer echo;
  bench::Pacing pacing;
  Json plan = bench::DesktopWindow::plan(pacing, kWarmup, rounds, echo);
  plan["lengths"] = kLengths;
  // The same messages as the browser host's, built by the page.
  std::string script = "var plan = " + dump_json(plan) + ";\n" + R"JS(
function message(n) {
  let content = "";
  while (new TextEncoder().encode(content).length < 420)
    content += `Сообщение ${n} о сборке проекта и настройке сервера, with some English words too. `;
  const m = { id: `${n % 2 ? "asst" : "user"}-${1700000000000 + n}`, role: n % 2 ? "assistant" : "user", timestamp: 1700000000000 + n, content };
  if (n % 2) m.duration = 1234;
  else m.userInput = content.slice(0, 40);
  return m;
}
vqMain(async function () {
  for (const length of plan.lengths) {
    const chatId = `chat-${length}`;
    const messages = [];
    for (let i = 0; i < length - plan.rounds - plan.warmup; i++) messages.push(message(i));
    await vqInvoke("chat_store_write", { account: "bench", chatId, messages });
    const args = () => ({ account: "bench", chatId, messages });
    const times = await vqInterleave(plan, () => vqInvoke("chat_store_write", args()),
      () => fetch(plan.echo, { method: "POST", body: JSON.stringify({ cmd: "chat_store_write", args: args() }) }).then((r) => r.text()),
      () => messages.push(message(messages.length)));
    const kib = Math.floor(JSON.stringify({ cmd: "chat_store_write", args: args() }).length / 1024);
    vqReport({ length, kib, ours: times.ours, floor: times.floor });
  }
});
)JS";
  bench::DesktopWindow window(script);
  for (long length : kLengths) {
    auto got = window.next_report(std::chrono::seconds(900));
    if (!got) {
      std::cerr << "desktop window: " << got.error().message << "\n";
      std::exit(1);
    }
    bench::Side a{"chat_store_write", (*got)["ours"].get<std::vector<double>>()};
    bench::Side b{"page post to the echo", (*got)["floor"].get<std::vector<double>>()};
    bench::report(fmt::format("desktop window, {} messages (about {} KiB body), {}", length, (*got)["kib"].get<long>(),
                              pacing.describe()),
                  a, b, length == 5000 ? kGoal : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string hosts = argc > 2 ? argv[2] : "both";
  if (hosts == "browser" || hosts == "both") browser_host(rounds);
  if (hosts == "desktop" || hosts == "both") desktop_window(rounds);
  return 0;
}
