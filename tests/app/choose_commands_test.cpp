// The dialog commands of the MCP, runtime and skill areas: what each asks the chooser for, and
// and what a cancelled dialog answers.
#include <gtest/gtest.h>

#include "extensions/extensions.h"
#include "lib/runtime_manager/runtime_manager.h"
#include "lib/shell/shell.h"
#include "mcp/mcp.h"
#include "support/support.h"

namespace velquin {
namespace {

// Runs each command twice against a fake shell, first with a picked path and then with a cancel,
// and compares the answers and the request the chooser received. The temporary HOME is set before
// the table is built, because expected start folders such as shell::home_dir() are computed at
// that point.
TEST(ChooseCommands, EachAsksItsDialogAndAnswersACancel) {
  testing::TempDir home;
  testing::ScopedEnv env{{"HOME", home.path().string()}};
  commands::CommandTable table;
  mcp::register_mcp_commands(table);
  runtime_manager::register_runtime_manager_commands(table);
  extensions::register_extensions_commands(table);
  testing::FakeShell shell;

  struct Case {
    std::string command;
    Json args;
    platform::ChooserKind kind;
    std::string title;
    fs::path start;
    std::size_t filters;
    // Differs by command: the MCP file dialog answers null, the others an empty string.
    Json cancelled;
  } cases[] = {
      {"mcp_choose_server_file", Json::object(), platform::ChooserKind::OpenFile, "Выберите файл MCP-сервера",
       shell::home_dir(), 0, nullptr},
      {"skill_choose_local", Json::object(), platform::ChooserKind::OpenFile, "Выберите SKILL.md или архив навыка",
       shell::home_dir(), 1, ""},
      {"runtime_manager_choose_models_dir", Json::object(), platform::ChooserKind::Folder, "Выберите папку моделей",
       runtime_manager::models_dir_path(std::nullopt), 0, ""},
      {"runtime_manager_choose_import_dir", {{"payload", {{"modelsDir", "/srv/models"}}}},
       platform::ChooserKind::Folder, "Выберите папку для импорта моделей",
       runtime_manager::models_dir_path(std::string("/srv/models")), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (std::optional<fs::path> answer : {std::optional<fs::path>("/home/u/Мой файл"), std::optional<fs::path>()}) {
      // The lambda holds a reference to the loop's answer, which is sound because the pass waits
      // for the command's result before it ends.
      shell.on_choose = [&](const platform::ChooserRequest&) { return answer; };
      auto pending = testing::make_call(c.command, c.args);
      ASSERT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
      auto got = pending.answer.get();
      ASSERT_TRUE(got.ok) << got.value;
      EXPECT_EQ(got.value, answer ? Json("/home/u/Мой файл") : c.cancelled);
    }
    // The last request is the one from the cancelled pass; what the dialog is asked for does not
    // depend on how it ends.
    auto request = shell.chooser_requests().back();
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.start_folder, c.start);
    EXPECT_EQ(request.filters.size(), c.filters);
    EXPECT_EQ(request.owner, "main");
  }
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// The page gives a folder dialog its title in the interface's language; a title no dialog should
// show is not taken.
TEST(ChooseCommands, FolderDialogsTakeTheTitleThePageGives) {
  testing::TempDir home;
  testing::ScopedEnv env{{"HOME", home.path().string()}};
  commands::CommandTable table;
  runtime_manager::register_runtime_manager_commands(table);
  testing::FakeShell shell;
  // Each dialog is cancelled, since the test looks at the title in the request and not at the
  // answer.
  shell.on_choose = [](const platform::ChooserRequest&) { return std::optional<fs::path>(); };
  // An empty title, one with a line break and one of 201 characters are replaced by the built-in
  // title, without failing the command; an acceptable one is passed on unchanged.
  struct Case {
    std::string asked, shown;
  } cases[] = {
      {"Choose the models folder", "Choose the models folder"},
      {"", "Выберите папку моделей"},
      {"two\nlines", "Выберите папку моделей"},
      {std::string(201, 'a'), "Выберите папку моделей"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto pending = testing::make_call("runtime_manager_choose_models_dir", Json{{"title", c.asked}});
    ASSERT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    auto got = pending.answer.get();
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(shell.chooser_requests().back().title, c.shown);
  }
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// Where the host has no dialog the folder is typed, and checked as the dialog's answer would be.
TEST(ChooseCommands, TheModelFoldersTakeATypedFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "models");
  // An existing path that is not a folder, to show that being there is not enough: it gets the
  // same message as a missing one.
  ASSERT_TRUE(atomic_write_file(dir / "file.gguf", "x"));
  commands::CommandTable table;
  runtime_manager::register_runtime_manager_commands(table);
  testing::FakeShell shell;
  // The expected answer is the canonical path, so the typed "/models/" must lose its trailing
  // slash, and a temporary directory reached through a symbolic link still compares equal.
  const std::string root = dir.path().string(), models = fs::canonical(dir / "models").string();
  for (auto [command, base] : std::initializer_list<std::pair<std::string, Json>>{
           {"runtime_manager_choose_models_dir", Json::object()},
           {"runtime_manager_choose_import_dir", {{"payload", {{"modelsDir", "/srv/models"}}}}}}) {
    // For a refused path, ok is false and the value is the message for the user. The relative
    // "models" gets a message of its own that asks for a full path, even though a folder of that
    // name exists under the test's root.
    for (auto [typed, ok, answer] : std::initializer_list<std::tuple<std::string, bool, std::string>>{
             {root + "/models/", true, models},
             {root + "/missing", false, "Папка не найдена: " + root + "/missing"},
             {root + "/file.gguf", false, "Папка не найдена: " + root + "/file.gguf"},
             {"models", false, "Укажите полный путь, от корня: например, /home/user/models."}}) {
      SCOPED_TRACE(command + " " + typed);
      Json args = base;
      // The typed folder is a top-level argument, beside the payload of the import command and not
      // inside it.
      args["path"] = typed;
      auto pending = testing::make_call(command, args);
      ASSERT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
      auto got = pending.answer.get();
      EXPECT_EQ(got.ok, ok);
      EXPECT_EQ(got.value, Json(answer));
    }
  }
  // A typed path, good or bad, must not open a dialog as well.
  EXPECT_TRUE(shell.chooser_requests().empty());
}

}  // namespace
}  // namespace velquin
