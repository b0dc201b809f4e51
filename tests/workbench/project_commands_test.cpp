/*
 * Exercises the project commands against a temporary folder and a fake shell: reading AGENTS.md,
 * opening and revealing paths, choosing a folder, and calls by name through the dispatcher. The
 * project folder sits one level below the temporary directory, so a test can put files beside it
 * that count as outside. The fake shell records opened paths and dialog requests, and tests set
 * its fields to make an opening fail or the desktop disappear. Error texts are part of what is
 * checked, so rewording one in the commands means changing it here too.
 */
#include "agent_command_access/agent_command_access.h"
#include "workbench/fixture.h"

namespace velquin::workbench {
namespace {

using test::write_file;

class ProjectCommands : public ::testing::Test {
 protected:
  // canonical needs an existing path, so it is applied to the temporary directory before "p" is
  // appended; the folder itself is created in the body.
  ProjectCommands() : root_(fs::canonical(dir_.path()) / "p") {
    fs::create_directories(root_);
    shell_.states().manage(std::make_unique<agent_command_access::AgentCommandAccessState>());
  }
  std::string root() const { return root_.string(); }
  // Must stay above root_: members are initialised in declaration order, and root_ is computed
  // from dir_.path().
  testing::TempDir dir_;
  fs::path root_;
  testing::FakeShell shell_;
};

TEST_F(ProjectCommands, ReadsAgentsMdOnlyFromTheProjectFolderItself) {
  EXPECT_EQ(read_agents_md("rel").error().message, "путь к проекту должен быть абсолютным");
  // Absence is a successful null, not an error. The same holds for a missing project folder and
  // for a directory that bears the file's name.
  EXPECT_EQ(read_agents_md(root()).value(), Json(nullptr));
  EXPECT_EQ(read_agents_md((root_ / "missing").string()).value(), Json(nullptr));
  fs::create_directories(root_ / "AGENTS.md");
  EXPECT_EQ(read_agents_md(root()).value(), Json(nullptr));
  fs::remove(root_ / "AGENTS.md");

  // The limit is inclusive: 32768 bytes come back whole, while one byte more is refused with the
  // actual size in the message.
  write_file(root_ / "AGENTS.md", std::string(32768, 'a'));
  EXPECT_EQ(read_agents_md(root()).value().get<std::string>().size(), 32768u);
  write_file(root_ / "AGENTS.md", std::string(32769, 'a'));
  EXPECT_EQ(read_agents_md(root()).error().message, "AGENTS.md слишком велик: 32769 байт, допустимо не больше 32768");
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it. Such text is
  // refused, not repaired.
  write_file(root_ / "AGENTS.md", "caf\xe9");
  EXPECT_TRUE(read_agents_md(root()).error().message.starts_with("не удалось прочитать AGENTS.md: "));

  fs::remove(root_ / "AGENTS.md");
  write_file(root_ / "docs" / "AGENTS.md", "inner");
  // The target lies inside the project but in a subfolder, and the link is still refused. The
  // earlier remove is needed because create_symlink fails when the name is taken.
  fs::create_symlink(root_ / "docs" / "AGENTS.md", root_ / "AGENTS.md");
  EXPECT_EQ(read_agents_md(root()).error().message, "AGENTS.md ведёт за пределы папки проекта");
}

TEST_F(ProjectCommands, OpensOnlyDocumentsInsideTheProject) {
  // The upper-case extension shows that the format check ignores case.
  write_file(root_ / "report.PDF", "%PDF");
  write_file(root_ / "notes.txt", "x");
  write_file(root_ / "noext", "x");
  // The filesystem library treats a name that only starts with a dot as having no extension, so
  // this counts as an unsupported format, not as a document.
  write_file(root_ / ".docx", "x");
  fs::create_directories(root_ / "sub");
  write_file(dir_.path() / "outside.pdf", "x");
  // The link has a supported extension and an existing target, so only the target's place outside
  // the project can cause the refusal.
  fs::create_symlink(dir_.path() / "outside.pdf", root_ / "out.pdf");

  ASSERT_TRUE(open_project_file(shell_, root(), "report.PDF"));
  EXPECT_EQ(shell_.opened_urls(), (std::vector<std::string>{(root_ / "report.PDF").string()}));
  struct Case {
    std::string relative, error;
  } cases[] = {
      {"", "путь вне папки проекта"},
      {"../outside.pdf", "путь вне папки проекта"},
      {"missing.pdf", "файл не найден"},
      {"sub", "файл не найден в папке проекта"},
      {"out.pdf", "файл не найден в папке проекта"},
      {"notes.txt", "этот формат не поддерживает открытие в приложении системы"},
      {"noext", "этот формат не поддерживает открытие в приложении системы"},
      {".docx", "этот формат не поддерживает открытие в приложении системы"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_project_file(shell_, root(), c.relative).error().message, c.error) << c.relative;
  // A failure reported by the shell is passed on after the command's own prefix.
  shell_.open_url_failure = "no opener";
  EXPECT_EQ(open_project_file(shell_, root(), "report.PDF").error().message, "не удалось открыть файл: no opener");
}

TEST_F(ProjectCommands, RevealsExistingFoldersOnly) {
  // Whitespace around the path is trimmed before the folder is looked up, so the opened path
  // equals root() exactly.
  ASSERT_TRUE(project_reveal(shell_, "  " + root() + "\n"));
  EXPECT_EQ(shell_.opened_urls().back(), root());
  write_file(root_ / "f", "");
  // A regular file, a relative path and a missing folder all get the same message.
  for (std::string bad : {(root_ / "f").string(), std::string("rel"), (root_ / "none").string()})
    EXPECT_EQ(project_reveal(shell_, bad).error().message, "Папка проекта не найдена") << bad;
}

TEST_F(ProjectCommands, ChoosesAProjectFolderInTheFolderDialog) {
  // HOME is pointed at the temporary directory because the dialog is expected to start there;
  // start_folder is compared with it below.
  testing::ScopedEnv env{{"HOME", dir_.path().string()}};
  // The answer must be a JSON string in each case: a lone E9 byte becomes the replacement
  // character EF BF BD, and cancelling gives an empty string, not null.
  struct Case {
    std::string name;
    std::optional<fs::path> answer;
    Json expected;
  } cases[] = {
      {"chosen", root_, Json(root())},
      {"chosen with a space and Cyrillic", fs::path("/home/u/Мой проект"), Json("/home/u/Мой проект")},
      {"name that is not UTF-8", fs::path("/home/u/caf\xe9"), Json("/home/u/caf\xEF\xBF\xBD")},
      {"cancelled", std::nullopt, Json("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.on_choose = [&](const platform::ChooserRequest&) { return c.answer; };
    auto got = project_choose_folder(shell_, platform::Caller{true, "main", true});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
    EXPECT_TRUE(got->is_string());
  }
  auto requests = shell_.chooser_requests();
  // One dialog per case; this must hold before front() may be used.
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto& r = requests.front();
  EXPECT_EQ(r.kind, platform::ChooserKind::Folder);
  EXPECT_EQ(r.title, "Выберите рабочую папку проекта");
  EXPECT_EQ(r.start_folder, dir_.path());
  EXPECT_TRUE(r.filters.empty());
  EXPECT_EQ(r.owner, "main");

  // Without a desktop there is no dialog: a clear refusal rather than a silent "cancelled".
  shell_.desktop = false;
  auto refused = project_choose_folder(shell_, platform::Caller{true, "main", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::kNoDesktop);
  EXPECT_EQ(refused.error().message, "the file and folder dialog needs the desktop window; this host runs without one");
}

TEST_F(ProjectCommands, CommandsAnswerThroughTheDispatcher) {
  commands::CommandTable table;
  register_workbench_commands(table);
  write_file(root_ / "a.txt", "hello\n");
  // Sends one command through the dispatcher and returns its reply. It uses EXPECT_TRUE because
  // the ASSERT macros cannot be used in a function that returns a value.
  auto call = [&](std::string name, Json args) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  auto read = call("project_read_file", {{"path", root()}, {"relative", "a.txt"}, {"startLine", nullptr}, {"lineCount", 1}});
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value["content"], "     1\thello");
  // A failed command puts its message in value as a plain string, with ok set to false.
  auto bad = call("project_list_dir", {{"path", "rel"}, {"relative", ""}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "путь к проекту должен быть абсолютным");
  auto closed = call("terminal_close", {{"id", "nobody"}});
  EXPECT_EQ(closed.value, false);
  shell_.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(root_); };
  // With no title argument the command falls back to its own wording.
  auto chosen = call("project_choose_folder", Json::object());
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value, root());
  EXPECT_EQ(shell_.chooser_requests().back().title, "Выберите рабочую папку проекта");
  // the page words the title in the interface's language
  ASSERT_TRUE(call("project_choose_folder", {{"title", "Choose the project's working folder"}}).ok);
  EXPECT_EQ(shell_.chooser_requests().back().title, "Choose the project's working folder");
}

}  // namespace
}  // namespace velquin::workbench
