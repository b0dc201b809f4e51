// Opening links and folders with the desktop's handler: a fake xdg-open on PATH plays the
// handler, so its exit status is what the callers must see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/shell/desktop_fixture.h"

namespace velquin::platform {
namespace {

// A folder holding an executable xdg-open with the given body, put first on PATH.
class FakeOpener {
 public:
  // PATH is built from dir_, with the old PATH kept behind it so that the script's sh and other
  // tools are still found. An unset PATH counts as empty, because building a std::string from a
  // null pointer is undefined.
  explicit FakeOpener(const std::string& body)
      : env_({{"PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}}) {
    auto path = dir_ / "xdg-open";
    // The argument is recorded before the body runs, so a body that fails or kills its shell still
    // leaves its trace. Appending gives each call a line of its own, and the temporary stream
    // closes at the end of this statement, so the script is complete before anything runs it.
    std::ofstream(path) << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened").string() << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // No file means the handler never ran, which reads as an empty string.
  std::string opened() const { return read_file(dir_ / "opened").value_or(""); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  // Must stay declared before env_: members are initialised in this order and env_ reads dir_.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST(OpenUrlWithDesktop, TheHandlersExitStatusDecides) {
  struct Case {
    std::string body;
    bool ok;
    // An accepted address leaves this empty, and it is then not looked at. For "kill -9 $$" the
    // shell ends itself by signal 9, reported the shell's way as 128 + 9 = 137.
    std::string names;  // a part of the refusal
  } cases[] = {
      {"exit 0", true, ""},
      {"exit 1", false, "код 1"},
      {"exit 3", false, "нет программы"},
      {"exit 4", false, "не смогла открыть"},
      {"kill -9 $$", false, "кодом 137"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeOpener opener(c.body);
    auto st = open_url_with_desktop("https://example.com/a b", runtime);
    // The space in the address shows that it arrives whole as one argument, and the exact match
    // shows that the handler ran once.
    EXPECT_EQ(opener.opened(), "https://example.com/a b\n");
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message);
    if (!c.ok) {
      EXPECT_TRUE(st.error().message.starts_with("Система не смогла открыть адрес: ")) << st.error().message;
      EXPECT_NE(st.error().message.find(c.names), std::string::npos) << st.error().message;
    }
  }
}

TEST(OpenUrlWithDesktop, AHandlerThatStaysCountsAsStarted) {
  // The shell blocks on opening the FIFO until a writer comes, so the handler outlives the 50 ms
  // wait below and its exit status 4 comes too late to count as a refusal. The path goes in
  // through a variable because it is known only once the opener has its folder.
  FakeOpener opener("read line < \"$VELQUIN_TEST_FIFO\"; exit 4");
  auto fifo = opener.dir() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ScopedEnv env({{"VELQUIN_TEST_FIFO", fifo.string()}});
  Runtime runtime;
  EXPECT_TRUE(open_url_with_desktop("https://example.com", runtime, std::chrono::milliseconds(50)));
  // Let the handler end, so the reaper finishes before the runtime goes.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  // The open above waits until the handler has the FIFO open for reading. The line written next
  // then completes its read.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  ::close(fd);
}

TEST(OpenUrlWithDesktop, NoHandlerInstalledIsRefused) {
  testing::TempDir empty;
  // PATH is replaced, not extended, so an xdg-open installed on the machine cannot be found.
  testing::ScopedEnv env({{"PATH", empty.path().string()}});
  Runtime runtime;
  auto st = open_url_with_desktop("https://example.com", runtime);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("xdg-open"), std::string::npos) << st.error().message;
}

// The desktop shell's opener, as the hosts have it.
class OpeningShell : public testing::FakeShell {
 public:
  Status open_url(std::string_view url) override { return open_url_with_desktop(url, runtime()); }
};

class DesktopOpen : public shell::DesktopFixture {};

TEST_F(DesktopOpen, LinksAndFoldersFailWhenTheHandlerFails) {
  OpeningShell opening;
  opening.states().manage(std::make_unique<shell::DesktopState>());
  // Status 4 gives the refusal text looked for below, so finding it in an answer shows that the
  // command passed the handler's failure on.
  FakeOpener opener("exit 4");
  for (auto [name, args] : std::initializer_list<std::pair<std::string, Json>>{
           {"desktop_link_open", {{"url", "https://example.com"}}},
           {"desktop_external_open", {{"url", "https://velquin.app/"}}},
           {"desktop_logs_open", Json::object()},
           {"desktop_data_folder_open", Json::object()}}) {
    SCOPED_TRACE(name);
    auto pending = testing::make_call(name, args);
    ASSERT_TRUE(commands::invoke_dispatcher(opening, table_, std::move(pending.invocation)));
    auto answer = pending.answer.get();
    EXPECT_FALSE(answer.ok) << answer.value;
    EXPECT_NE(answer.value.dump().find("не смогла открыть"), std::string::npos) << answer.value;
  }
}

}  // namespace
}  // namespace velquin::platform
