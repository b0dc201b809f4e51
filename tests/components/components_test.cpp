#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/components.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::testing {
namespace {

// The marker keeps a file that cannot be read apart from an empty one when a comparison fails.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// `installed` follows the file and `version` follows versions.json, each without the other:
// draw-mcp has both, while runtime-mcp has a recorded version and no file.
TEST(Components, StatusReportsFilesAndRecordedVersions) {
  TempDir tmp;
  ScopedEnv env{{"HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()}};
  Json none = components::components_status();
  // All five components are listed even when nothing is installed. Their order is fixed, and the
  // indexes below rely on it: 1 is draw-mcp and 4 is runtime-mcp.
  ASSERT_EQ(none.size(), 5u);
  for (const auto& e : none) {
    EXPECT_EQ(e["installed"], false);
    EXPECT_EQ(e["version"], nullptr);
  }
  fs::path dir = components::components_dir();
  fs::create_directories(dir / "velquin-notes-mcp-http");  // a folder does not count
  std::ofstream(dir / "velquin-draw-mcp-http") << "bin";
  std::ofstream(dir / "versions.json") << R"({"draw-mcp": {"version": "1.2.0", "sha256": "x"}, "runtime-mcp": {"version": 3}})";
  Json status = components::components_status();
  EXPECT_EQ(status[1], Json({{"installed", true}, {"kind", "draw-mcp"}, {"label", "Draw MCP"},
                             {"path", (dir / "velquin-draw-mcp-http").string()}, {"version", "1.2.0"}}));
  EXPECT_EQ(status[2]["installed"], false);
  EXPECT_EQ(status[4]["installed"], false);
  // The recorded version is passed on as it stands, so a number stays a number.
  EXPECT_EQ(status[4]["version"], 3);
  // Kinds are matched exactly: the capital D alone makes this one unknown, and the text repeats it
  // as it was given.
  EXPECT_EQ(components::component_spec("Draw-mcp").error().message, "неизвестный компонент: Draw-mcp");
  EXPECT_EQ(components::component_spec_by_executable("velquin-design-mcp-http")->kind, "design-mcp");
}

// Only its shape counts, 64 hex digits, because the manifest tests download nothing to compare it
// with.
const std::string kSha(64, 'a');
const std::string kManifest = "https://velquin.app/desktop/download/components/stable.json";

// An entry that passes all the checks for design-mcp on Linux x64, so that a case can spoil one
// field and leave the rest right.
Json fitting(std::string url, std::string sha = kSha) {
  return {{"kind", "design-mcp"}, {"platform", "linux"}, {"arch", "x64"}, {"url", std::move(url)}, {"sha256", std::move(sha)},
          {"version", "2.0.0"}, {"size", 10}};
}

// Choosing and checking are separate steps. The first entry with the right kind, platform and arch
// is taken, and its address and digest are checked afterwards; if they fail, the search does not
// go on, so an http entry hides a good https one behind it.
TEST(Components, TheManifestGivesTheFirstFittingEntryOrNone) {
  Json other = fitting("https://cdn.example/other");
  other["platform"] = "win32";
  Json numbered = fitting("x");
  numbered["url"] = 5;
  Json draw = fitting("https://x.example/d");
  draw["kind"] = "draw-mcp";
  Json bare = fitting("https://cdn.example/bare");
  // version and size may be missing; both then come back as null, as the end of the test shows.
  bare.erase("version");
  bare.erase("size");
  struct Case {
    const char* name;
    Json components;
    // The address after resolving, or nullopt when no entry may come back.
    std::optional<std::string> url;
  } cases[] = {
      {"another platform first", Json::array({other, fitting("https://cdn.example/a")}), "https://cdn.example/a"},
      {"a first entry that fails decides", Json::array({fitting("http://cdn.example/a"), fitting("https://cdn.example/b")}), std::nullopt},
      {"a bare name resolves beside the manifest", Json::array({fitting("design.bin")}),
       "https://velquin.app/desktop/download/components/design.bin"},
      {"http on localhost", Json::array({fitting("http://localhost:9/d")}), "http://localhost:9/d"},
      {"http on 127.0.0.1", Json::array({fitting("http://127.0.0.1:9/d")}), "http://127.0.0.1:9/d"},
      {"http elsewhere", Json::array({fitting("http://10.0.0.1/d")}), std::nullopt},
      {"a file address", Json::array({fitting("file:///etc/passwd")}), std::nullopt},
      {"63 characters", Json::array({fitting("https://x.example/d", std::string(63, 'a'))}), std::nullopt},
      {"65 characters", Json::array({fitting("https://x.example/d", std::string(65, 'a'))}), std::nullopt},
      {"upper case", Json::array({fitting("https://x.example/d", std::string(64, 'A'))}), "https://x.example/d"},
      {"a url that is no text", Json::array({numbered}), std::nullopt},
      {"empty", Json::array(), std::nullopt},
      {"not a list", Json::object(), std::nullopt},
      {"no entry for the kind", Json::array({draw}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = components::read_components_manifest(Json{{"components", c.components}}, "design-mcp", kManifest);
    // An ASSERT and not an EXPECT, so that *c.url below is not read when it holds nothing.
    ASSERT_EQ(entry.has_value(), c.url.has_value());
    if (entry) {
      EXPECT_EQ((*entry)["url"], *c.url);
    }
  }
  EXPECT_FALSE(components::read_components_manifest(Json::object(), "design-mcp", kManifest));
  auto entry = components::read_components_manifest(Json{{"components", {bare}}}, "design-mcp", kManifest);
  ASSERT_TRUE(entry);
  // kind, platform and arch have served their purpose in the choice and are not handed on.
  EXPECT_EQ(*entry, Json({{"sha256", kSha}, {"size", nullptr}, {"url", "https://cdn.example/bare"}, {"version", nullptr}}));
}

// A value of nothing but spaces counts as unset and gives the built-in address; around a real
// address the spaces and the line end are trimmed.
TEST(Components, TheManifestAddressComesFromTheEnvironmentWhenNotBlank) {
  {
    ScopedEnv env{{"VELQUIN_COMPONENTS_MANIFEST_URL", "   "}};
    EXPECT_EQ(components::components_manifest_url(), kManifest);
  }
  ScopedEnv env{{"VELQUIN_COMPONENTS_MANIFEST_URL", "  http://127.0.0.1:5/m.json \n"}};
  EXPECT_EQ(components::components_manifest_url(), "http://127.0.0.1:5/m.json");
}

// Serves the manifest under the same path as the real address and records each request, so tests
// can count what an install fetched.
struct FakeComponents : NodeStandIn {
  FakeComponents() : NodeStandIn("testing/fake-components/server.mjs") {}
  std::string manifest() const { return base() + "/desktop/download/components/stable.json"; }
  std::size_t artifact_requests() const {
    std::size_t n = 0;
    // starts_with gives a bool, which adds 1 for an executable and 0 for the manifest.
    for (const auto& r : requests()) n += r["path"].get<std::string>().starts_with("/artifacts/");
    return n;
  }
};

// The order of the members matters: env needs the directory and the server's address, and progress
// reports through shell, so each comes after what it uses. They are destroyed in reverse, so the
// environment goes back while the directory and the server still exist.
struct ComponentInstall : ::testing::Test {
  TempDir tmp;
  FakeComponents server;
  ScopedEnv env{{"HOME", tmp.path().string()},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"VELQUIN_COMPONENTS_MANIFEST_URL", server.manifest()}};
  FakeShell shell;
  components::ProgressSink progress = components::shell_progress(shell);
  components::ComponentState state;
  fs::path dir() const { return components::components_dir(); }
  fs::path draw() const { return dir() / "velquin-draw-mcp-http"; }

  // One second lets the stalled download below fail soon.
  ComponentInstall() { state.settings.stall_timeout = std::chrono::milliseconds(1000); }

  void publish(const std::string& bytes, Json entry = Json::object()) {
    entry.update({{"kind", "draw-mcp"}, {"artifact", "draw"}});
    server.control({{"artifacts", {{"draw", {{"text", bytes}}}}}, {"components", {entry}}});
  }
  // Holds the stages of all installs since the test began; to judge a single install, cut off the
  // earlier ones.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell.events())
      if (name == "component-install-progress") out.push_back(payload["stage"].get<std::string>());
    return out;
  }
  // Turns a failure into the text the user would read, so that outcomes can be compared as plain
  // strings.
  std::string install_text() {
    auto got = components::install_component(progress, state, "draw-mcp");
    if (got) return "ok";
    return components::component_download_error(got.error(), *components::component_spec("draw-mcp"));
  }
};

TEST_F(ComponentInstall, InstallsThenUpdatesRecordingEachVersion) {
  publish("#!/bin/sh\necho one\n", {{"version", "1.0.0"}});
  ASSERT_EQ(install_text(), "ok");
  EXPECT_EQ(slurp(draw()), "#!/bin/sh\necho one\n");
  // The server sends bytes alone, so the execute bit has to come from the install.
  EXPECT_TRUE((fs::status(draw()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(stages(), (std::vector<std::string>{"manifest", "download", "done"}));
  auto events = shell.events();
  // The first line is 10 bytes and the second 9, which makes 19. The total is known because the
  // server announces the length.
  EXPECT_EQ(events[1].second, Json({{"kind", "draw-mcp"}, {"received", 19}, {"stage", "download"}, {"total", 19}}));
  // The closing event carries no progress: received is back to 0 and total to null.
  EXPECT_EQ(events[2].second, Json({{"kind", "draw-mcp"}, {"received", 0}, {"stage", "done"}, {"total", nullptr}}));
  std::string sha1 = sha256_hex("#!/bin/sh\necho one\n");
  // Compared byte for byte: an indent of two spaces, sorted keys and no line end after the last
  // brace.
  EXPECT_EQ(slurp(dir() / "versions.json"),
            fmt::format("{{\n  \"draw-mcp\": {{\n    \"sha256\": \"{}\",\n    \"version\": \"1.0.0\"\n  }}\n}}", sha1));

  // the command always installs: an update replaces the file and the record, and leaves nothing beside it
  publish("#!/bin/sh\necho two\n", {{"version", "1.1.0"}, {"sha256", upper(sha256_hex("#!/bin/sh\necho two\n"))}});
  // This entry gives its digest in capitals, which must still match the one computed from the
  // file.
  ASSERT_EQ(install_text(), "ok");
  EXPECT_EQ(slurp(draw()), "#!/bin/sh\necho two\n");
  EXPECT_FALSE(fs::exists(dir() / "velquin-draw-mcp-http.prev"));
  EXPECT_FALSE(fs::exists(dir() / "velquin-draw-mcp-http.download"));
  auto versions = parse_json(slurp(dir() / "versions.json"));
  EXPECT_EQ((*versions)["draw-mcp"]["version"], "1.1.0");
  EXPECT_EQ(components::components_status()[1]["version"], "1.1.0");
}

TEST_F(ComponentInstall, AFailedInstallReplacesNothingAndTheNextStartsAfresh) {
  fs::create_directories(dir());
  // Each failing case below must leave this content as it is.
  std::ofstream(draw()) << "old";
  // The text depends on the cause. A 404, or a manifest without the kind, reads as not yet
  // published; other HTTP statuses, a stall and a cut read as a lost connection; an unreadable
  // manifest or a wrong digest reads as a failed install.
  const std::string network = "Модуль Draw MCP не установлен, а скачать его не удалось: нет связи с velquin.app (";
  const std::string unpublished = "Модуль Draw MCP для Linux ещё не опубликован на velquin.app. Он появится с обновлением; до тех пор программу "
                                  "velquin-draw-mcp-http можно положить вручную: " + draw().string();
  struct Case {
    const char* name;
    Json control;
    std::string text;  // the start of the text
    // "error" is reported only once an entry was found, so failures of the manifest end with
    // "manifest". "download" appears only when the artifact is really being received, so a 404 or
    // 500 for it goes straight to "error".
    std::vector<std::string> stages;
  } cases[] = {
      {"manifest 404", {{"manifestStatus", 404}}, unpublished, {"manifest"}},
      {"manifest 503", {{"manifestStatus", 503}}, network + "HTTP 503 Service Unavailable). Подключитесь", {"manifest"}},
      {"manifest not JSON", {{"manifest", "{nope"}}, "Не удалось установить модуль Draw MCP: манифест не читается: ", {"manifest"}},
      {"no entry", {{"manifest", R"({"components": [{"kind": "notes-mcp"}]})"}}, unpublished, {"manifest"}},
      {"artifact 404", {{"artifactStatus", 404}}, unpublished, {"manifest", "error"}},
      {"artifact 500", {{"artifactStatus", 500}}, network + "HTTP 500 Internal Server Error)", {"manifest", "error"}},
      {"another digest", {{"components", {{{"kind", "draw-mcp"}, {"artifact", "draw"}, {"sha256", std::string(64, '0')}}}}},
       "Не удалось установить модуль Draw MCP: контрольная сумма не совпала, файл не установлен", {"manifest", "download", "error"}},
      {"stalled", {{"stallAfter", 4}}, network + "загрузка остановилась)", {"manifest", "download", "error"}},
      {"cut short", {{"cutAfter", 4}}, network, {"manifest", "download", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First an install that would succeed, then the one thing that breaks it. The order matters
    // for the digest case, whose components replace those just published.
    publish("#!/bin/sh\necho new\n");
    server.control(c.control);
    // Events pile up over the cases, so only those past this count belong to the current one.
    std::size_t before = stages().size();
    std::string text = install_text();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    auto all = stages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.stages);
    EXPECT_EQ(slurp(draw()), "old");
    EXPECT_FALSE(fs::exists(dir() / "velquin-draw-mcp-http.download"));
    // control changes just the keys it is given, so each switch a case may have set is cleared
    // with null. The components and artifacts are replaced by the next publish.
    server.control({{"manifest", nullptr}, {"manifestStatus", nullptr}, {"artifactStatus", nullptr}, {"stallAfter", nullptr},
                    {"cutAfter", nullptr}});
  }
  publish("#!/bin/sh\necho new\n");
  server.control({{"noLength", true}});
  // Counts all events this time. The next one is "manifest", so before + 1 is the first
  // "download".
  std::size_t before = shell.events().size();
  ASSERT_EQ(install_text(), "ok");
  EXPECT_EQ(slurp(draw()), "#!/bin/sh\necho new\n");
  EXPECT_EQ(shell.events()[before + 1].second["total"], nullptr);  // no length announced: none judged
}

TEST_F(ComponentInstall, TheManifestIsTakenOverTlsOrFromLoopbackOnly) {
  // Takes over from the fixture's address until the test ends.
  ScopedEnv plain{{"VELQUIN_COMPONENTS_MANIFEST_URL", "http://example.invalid/stable.json"}};
  EXPECT_EQ(install_text(), "Не удалось установить модуль Draw MCP: адрес манифеста компонентов должен начинаться с https://");
  // The address is refused before the first stage, so not even "manifest" is reported.
  EXPECT_TRUE(shell.events().empty());
}

// Whether thread `tid` of this process sleeps on `lock`: the kernel shows the futex a blocked
// thread waits on as its system call's first argument.
bool waits_on(pid_t tid, const std::mutex& lock) {
  auto line = read_file(fmt::format("/proc/self/task/{}/syscall", tid));
  // A thread that has ended has no such file any more, which counts as not waiting.
  if (!line) return false;
  std::istringstream in(*line);
  long number = -1;
  std::string futex;
  in >> number >> futex;
  // For a thread that is not blocked the kernel writes "running": the number then fails to parse
  // and `futex` stays empty. Testing for "0x" first keeps stoull from throwing on such text. The
  // address can be compared with &lock because glibc keeps the futex word at the start of the
  // mutex.
  return number == SYS_futex && futex.starts_with("0x") &&
         std::stoull(futex, nullptr, 16) == reinterpret_cast<std::uintptr_t>(&lock);
}

// The second install is asked for while the first is in the middle of its download: the stand-in
// holds the first's executable until the second is seen waiting for its turn, or, were installs
// let through side by side, asking for the manifest itself.
TEST_F(ComponentInstall, InstallsRunOneAfterAnother) {
  // The hold may outlast the fixture's one second, which would make the first install fail as
  // stalled.
  state.settings.stall_timeout = std::chrono::seconds(60);
  // Each executable is 1048576 in size against a hold after 4096, so the first download stops with
  // nearly all of it still to come.
  server.control({{"artifacts", {{"draw", {{"size", 1 << 20}}}, {"notes", {{"size", 1 << 20}}}}},
                  {"components", {{{"kind", "draw-mcp"}, {"artifact", "draw"}}, {{"kind", "notes-mcp"}, {"artifact", "notes"}}}},
                  {"holdAfter", 4096}});
  auto manifests = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r["path"] == "/desktop/download/components/stable.json";
    return n;
  };
  std::thread first([&] { EXPECT_TRUE(components::install_component(progress, state, "draw-mcp")); });
  // Once its executable is asked for, the first install is well under way, so the second cannot
  // get ahead of it.
  ASSERT_TRUE(eventually([&] { return server.artifact_requests() == 1; }));
  // Written by the second thread and read by the polling one; 0 means that it has not started yet.
  std::atomic<pid_t> second_tid{0};
  std::thread second([&] {
    second_tid = ::gettid();
    EXPECT_TRUE(components::install_component(progress, state, "notes-mcp"));
  });
  bool waited = eventually([&] {
    pid_t tid = second_tid;
    return (tid != 0 && waits_on(tid, state.install_lock)) || manifests() > 1;
  });
  // Lifted whatever the outcome was, because first.join() depends on the download going on.
  server.control({{"holdAfter", nullptr}});
  first.join();
  second.join();
  // Asserted after both joins, because returning with a joinable thread would end the whole
  // process.
  ASSERT_TRUE(waited);
  // each install's events run from its "manifest" to its "done" before the other's begin
  std::vector<std::string> kinds;
  // Neighbouring events of one kind collapse into one entry, so two installs running side by side
  // could give draw, notes, draw instead of two entries.
  for (const auto& [name, payload] : shell.events())
    if (kinds.empty() || kinds.back() != payload["kind"]) kinds.push_back(payload["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"draw-mcp", "notes-mcp"}));
  EXPECT_EQ(server.artifact_requests(), 2u);
}

TEST_F(ComponentInstall, EnsureInstallsOnlyWhatIsMissing) {
  // An executable name that belongs to no component is an error at once; there is nothing to look
  // up for it.
  EXPECT_EQ(components::ensure_component(progress, state, "velquin-paint-mcp-http").error().message, "velquin-paint-mcp-http не найден");
  publish("#!/bin/sh\necho draw\n");
  auto path = components::ensure_component(progress, state, "velquin-draw-mcp-http");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, draw());
  // This count must not move: for the second call the presence of the file is enough, even when it
  // is empty, and the manifest is not asked for again.
  std::size_t requests = server.requests().size();
  std::ofstream(draw(), std::ios::trunc) << "";  // present, however out of date
  EXPECT_EQ(components::ensure_component(progress, state, "velquin-draw-mcp-http"), draw());
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(ComponentCommands, InstallAnswersWithThePathOrTheUsersText) {
  TempDir tmp;
  FakeComponents server;
  ScopedEnv env{{"HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"VELQUIN_COMPONENTS_MANIFEST_URL", server.manifest()}};
  server.control({{"artifacts", {{"d", {{"text", "x"}}}}}, {"components", {{{"kind", "design-mcp"}, {"artifact", "d"}}}}});
  FakeShell shell;
  // The command takes its ComponentState from the shell's managed states, so it has to be there
  // before the first call.
  shell.states().manage(std::make_unique<components::ComponentState>());
  commands::CommandTable table;
  components::register_components_commands(table);
  auto run = [&](Json args) {
    auto call = make_call("component_install", std::move(args));
    // True for the unknown kind as well: the dispatcher knows the command, and the failure arrives
    // in the answer.
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(call.invocation)));
    return call.answer.get();
  };
  Answer ok = run({{"kind", "design-mcp"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, Json({{"kind", "design-mcp"}, {"path", (components::components_dir() / "velquin-design-mcp-http").string()}}));
  Answer unknown = run({{"kind", "Design-mcp"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "неизвестный компонент: Design-mcp");
}

}  // namespace
}  // namespace velquin::testing
