// The browser worker client against real child processes: small node workers that misbehave
// in the ways a worker can, and the real worker driving Chromium on loopback fixture pages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "browser/browser.h"
#include "support/support.h"

namespace velquin::browser {
namespace {

// Prefers a full path that exists; otherwise it returns the bare name, which names no folder.
fs::path node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return p;
  return "node";
}

// Writes the body as a script into the test's folder and returns settings that only hold its path,
// so the folder must outlive the calls. The .mjs ending makes node load it as a module, which the
// import in held_until_released needs. A repeated name in one folder would replace the earlier
// script.
BrowserWorkerSettings fake_worker(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  fs::path script = dir / (name + ".mjs");
  EXPECT_TRUE(atomic_write_file(script, body));
  BrowserWorkerSettings s;
  s.node = node_program();
  s.script = script;
  return s;
}

// A worker that reads its request, then writes `out` and exits with `code`.
std::string replying(const std::string& out, int code = 0) {
  // Dumping the text as JSON gives a quoted and escaped JavaScript literal, so replies may hold
  // quotes. The worker answers only when its input ends, so the client has to close that pipe.
  // Exiting from the write callback keeps the output from being cut short.
  return "let input = ''; process.stdin.on('data', (c) => (input += c)); process.stdin.on('end', () => {"
         " process.stdout.write(" + Json(out).dump() + ", () => process.exit(" + std::to_string(code) + ")); });";
}

// Success takes exit code 0, exactly one JSON document and an "ok" that is the boolean true; the
// string "true" fails. The worker's own error is passed on only if it is a string, otherwise a
// general message stands in. With exit code 1 even a well-formed reply is dropped.
TEST(BrowserWorkerCall, RepliesAndFailures) {
  testing::TempDir dir;
  struct Case {
    std::string name, script;
    // No value means the call must fail; a JSON null means it must succeed with a reply that had
    // no "result".
    std::optional<Json> result;
    std::string error;
  } cases[] = {
      {"object", replying(R"({"ok":true,"result":{"text":"hi"}})"), Json{{"text", "hi"}}, ""},
      {"no_result", replying(R"( {"ok":true} )"), Json(nullptr), ""},
      {"own_error", replying(R"({"ok":false,"error":"нет страницы"})"), std::nullopt, "нет страницы"},
      {"no_error", replying(R"({"ok":false})"), std::nullopt, "Браузер недоступен."},
      {"number_error", replying(R"({"ok":false,"error":5})"), std::nullopt, "Браузер недоступен."},
      {"string_ok", replying(R"({"ok":"true","result":1})"), std::nullopt, "Браузер недоступен."},
      {"exit_1", replying(R"({"ok":true,"result":1})", 1), std::nullopt,
       "Браузерное чтение прервано или превысило время ожидания."},
      {"empty", replying(""), std::nullopt, "Браузер вернул неверный JSON."},
      {"two_docs", replying(R"({"ok":true}{"ok":true})"), std::nullopt, "Браузер вернул неверный JSON."},
      {"not_json", replying("hello"), std::nullopt, "Браузер вернул неверный JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = browser_worker_call(fake_worker(dir, c.name, c.script), Json{{"action", "list"}});
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(BrowserWorkerCall, RequestLineAndEnvironment) {
  testing::TempDir dir;
  // Set in the test's own process, so a worker that simply inherited the environment would report
  // it.
  testing::ScopedEnv env({{"VELQUIN_TEST_SECRET", "s3cret"}});
  // The slice drops the node and script paths, leaving the arguments the client added. The
  // fallback to null keeps the "secret" key in the reply, as JSON.stringify leaves out undefined
  // values.
  auto s = fake_worker(dir, "echo",
                       "let input = ''; process.stdin.on('data', (c) => (input += c)); process.stdin.on('end', () => {"
                       " process.stdout.write(JSON.stringify({ok: true, result: {input, args: process.argv.slice(2),"
                       " secret: process.env.VELQUIN_TEST_SECRET ?? null}})); });");
  auto r = browser_worker_call(s, Json{{"url", "https://é.example/"}, {"action", "read"}, {"browser", "auto"}});
  ASSERT_TRUE(r) << r.error().message;
  // The request is a single line ended by a newline. Its keys arrive sorted, not in the order
  // given above, and é is sent as it is, not as an escape.
  EXPECT_EQ((*r)["input"], "{\"action\":\"read\",\"browser\":\"auto\",\"url\":\"https://é.example/\"}\n");
  EXPECT_EQ((*r)["args"], Json::array({"--browser-worker"}));
  EXPECT_EQ((*r)["secret"], nullptr);  // the worker's environment is allow-listed
}

TEST(BrowserWorkerCall, LimitsOfSizeTimeAndStart) {
  testing::TempDir dir;
  // The 200 letters alone pass the limit of 100 set below.
  auto big = fake_worker(dir, "big", "process.stdout.write(JSON.stringify({ok:true,result:'x'.repeat(200)}));");
  big.max_reply = 100;
  auto r = browser_worker_call(big, Json{{"action", "list"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Слишком большой снимок страницы.");

  auto exact = fake_worker(dir, "exact", "process.stdout.write('{\"ok\":true,\"result\":\"' + 'x'.repeat(80) + '\"}');");
  // The JSON around the letters takes 23 bytes, so the reply is exactly 103 bytes long: a reply as
  // large as the limit still passes.
  exact.max_reply = 80 + 23;
  EXPECT_TRUE(browser_worker_call(exact, Json{{"action", "list"}}));

  // The timer keeps node running for good, so only the run limit can end this call. The message is
  // the same as for a worker that exits with an error.
  auto hang = fake_worker(dir, "hang", "setInterval(() => {}, 1000);");
  hang.run_limit = std::chrono::milliseconds(500);
  r = browser_worker_call(hang, Json{{"action", "list"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Браузерное чтение прервано или превысило время ожидания.");

  auto missing = fake_worker(dir, "missing", "");
  // The script does exist, so the failure can only come from the program path.
  missing.node = dir / "no-node";
  r = browser_worker_call(missing, Json{{"action", "list"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не удалось запустить браузерный модуль.");
}

// A worker that marks its start with a file named by its pid and answers once a release file for
// it (or for all) appears.
std::string held_until_released(const fs::path& dir) {
  // Dumped as a JavaScript literal with the slash already in it, so the script can append file
  // names directly.
  std::string at = Json(dir.string() + "/").dump();
  // The pid in the file names lets a test release one chosen worker. Clearing the timer stops a
  // second reply and leaves node nothing to wait for, so it exits by itself.
  return "import fs from 'node:fs'; fs.writeFileSync(" + at + " + 'started-' + process.pid, '');"
         " const t = setInterval(() => { if (fs.existsSync(" + at + " + 'release-' + process.pid) || fs.existsSync(" + at +
         " + 'release-all')) { clearInterval(t); process.stdout.write('{\"ok\":true}'); } }, 5);";
}

// The pids are sorted because a folder is listed in no fixed order, and the test compares two of
// these lists. The files stay after a worker ends, so the count is of all workers ever started.
// Cutting 8 characters turns "started-4711" into "4711".
std::vector<std::string> started_workers(const testing::TempDir& dir) {
  std::vector<std::string> pids;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (auto name = e.path().filename().string(); name.starts_with("started-")) pids.push_back(name.substr(8));
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(BrowserWorkerCall, AtMostTwoAtOnce) {
  testing::TempDir dir;
  auto held = fake_worker(dir, "held", held_until_released(dir.path()));
  auto call = [&](const BrowserWorkerSettings& s) {
    // The settings are copied into the task, so it does not depend on the caller's object. If an
    // assertion ends the test early, the futures still wait for their calls, and the folder,
    // declared before them, is removed only afterwards.
    return std::async(std::launch::async, [s] { return browser_worker_call(s, Json{{"action", "list"}}); });
  };
  auto a = call(held), b = call(held);
  // Both workers must be running before the third call, or it could take a free slot itself.
  ASSERT_TRUE(testing::eventually([&] { return started_workers(dir).size() == 2; }));
  auto first = started_workers(dir);

  // A third waits for a slot only as long as it may; had it got one, its worker would be held past its run limit.
  auto impatient = held;
  impatient.slot_wait = std::chrono::milliseconds(200);
  impatient.run_limit = std::chrono::seconds(3);
  auto third = browser_worker_call(impatient, Json{{"action", "list"}});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "Браузеры заняты; повторите чтение позже.");
  // The same two pids as before: the refused call started no process.
  EXPECT_EQ(started_workers(dir), first);

  // A patient one takes the slot the first freed, while the second still holds the other.
  auto patient = call(held);
  // Which of the two calls owns this pid is unknown, so the test counts started workers and
  // collects the answers only after all are released.
  ASSERT_TRUE(atomic_write_file(dir / ("release-" + first[0]), ""));
  // A third start file while one of the first two is still held shows that one freed slot is
  // enough.
  ASSERT_TRUE(testing::eventually([&] { return started_workers(dir).size() == 3; }));
  ASSERT_TRUE(atomic_write_file(dir / "release-all", ""));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto answered = patient.get();
  EXPECT_TRUE(answered) << answered.error().message;
}

// Had the script run, its exit code 3 would give the message for an interrupted read, so these
// exact errors show that the address was refused first.
TEST(BrowserWorkerRead, RefusesBeforeAnyWorkerStarts) {
  testing::TempDir dir;
  auto s = fake_worker(dir, "never", "process.exit(3);");
  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://example.com/" + std::string(4100, 'a'), "слишком длинный адрес"},
      {"not a url", "неверный адрес"},
      {"http://127.0.0.1:9/", "адреса этого компьютера, локальной сети и служебных диапазонов так не открываются — используйте show_page"},
      {"http://192.168.1.1/", "адреса этого компьютера, локальной сети и служебных диапазонов так не открываются — используйте show_page"},
  };
  for (const auto& c : cases) {
    // Cut short to keep the address of 4120 characters out of the failure output.
    SCOPED_TRACE(c.url.substr(0, 40));
    auto r = browser_worker_read(s, c.url, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A loopback server whose every answer sends the browser to a private address.
class RedirectServer {
 public:
  RedirectServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one and getsockname reads it back into this
    // structure. As listen comes before the constructor returns, a browser that connects before
    // the thread accepts is queued, not refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Serves one connection at a time and ignores what was asked. The loop ends when accept
      // fails, which the destructor brings about.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string reply = "HTTP/1.1 302 Found\r\nLocation: http://10.255.255.1/inside\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting the socket down wakes the accept that the thread is blocked in; the join then
  // returns. A std::thread destroyed while still joinable would end the whole program.
  ~RedirectServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
    settings_.node = node_program();
    settings_.script = fs::path(VELQUIN_SOURCE_DIR) / "browser-worker" / "worker.mjs";
    // The fixture pages live on loopback, which is refused by default. Only this host is let
    // through; other private addresses stay closed, as the redirect test relies on.
    settings_.allowed_local_hosts = {"127.0.0.1"};
    // Chromium starts slowly on a busy machine; these tests check what it reads, not how fast
    settings_.run_limit = settings_.slot_wait = std::chrono::milliseconds(120'000);
  }
  BrowserWorkerSettings settings_;
};

TEST_F(RealWorker, ListsChromiumAndReadsAScriptedPage) {
  auto list = list_worker_browsers(settings_);
  ASSERT_TRUE(list) << list.error().message;
  bool chromium = false;
  // Looks through the whole list, so the position of Chromium does not matter, but one entry must
  // have both the id and the readable flag.
  for (const auto& b : (*list)["browsers"]) chromium |= b["id"] == "chromium" && b["readable"] == true;
  EXPECT_TRUE(chromium) << list->dump();

  testing::TempDir dir;
  fs::create_directories(dir / "site");
  // The second paragraph exists only once the page's script has run, so finding it proves the text
  // was read from the live page. The image points to a private address, and the read must succeed
  // despite it.
  ASSERT_TRUE(atomic_write_file(dir / "site" / "index.html",
                                "<title>Fixture</title><body><p>Static words.</p><script>"
                                "document.body.insertAdjacentHTML('beforeend', '<p>Written by script.</p>')"
                                "</script><img src='http://192.168.7.7/pixel.png'></body>"));
  auto address = browser_local_url((dir / "site").string());
  ASSERT_TRUE(address);
  auto page = browser_worker_read(settings_, *address, std::nullopt);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["title"], "Fixture");
  EXPECT_EQ((*page)["status"], 200);
  std::string text = (*page)["text"].get<std::string>();
  EXPECT_NE(text.find("Static words."), std::string::npos) << text;
  EXPECT_NE(text.find("Written by script."), std::string::npos) << text;
}

TEST_F(RealWorker, RefusesARedirectToAPrivateAddress) {
  RedirectServer server;
  auto page = browser_worker_read(settings_, fmt::format("http://127.0.0.1:{}/start", server.port()), "chromium");
  ASSERT_FALSE(page) << page->dump();
  EXPECT_EQ(page.error().message,
            "адреса этого компьютера, локальной сети и служебных диапазонов так не открываются — используйте show_page");
}

TEST_F(RealWorker, PageReaderSeamGoesThroughTheWorker) {
  testing::TempDir dir;
  fs::create_directories(dir / "s");
  ASSERT_TRUE(atomic_write_file(dir / "s" / "index.html", "<body>seam text</body>"));
  // Binds the settings once; the returned function takes just the address and the browser's name,
  // and its page has the same "text" field as a direct read.
  auto read = make_browser_page_read(settings_);
  auto page = read(*browser_local_url((dir / "s").string()), std::string("auto"));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NE((*page)["text"].get<std::string>().find("seam text"), std::string::npos);
}

}  // namespace
}  // namespace velquin::browser
