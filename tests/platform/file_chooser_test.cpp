// The native file and folder dialogs against a real X server: each dialog is found among the
// toolkit's windows and answered the way its own buttons answer it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/linux/file_chooser.h"
#include "platform/x_server.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

using test::IgnoreToolkitLeaks;
using test::XServer;
using Answer = FileChoosers::Answer;

void post_idle(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The shown dialog of this title, if any.
GtkWidget* find_dialog(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) && t && title == t) found = w;
  }
  g_list_free(all);
  return found;
}

// Runs the toolkit until `done` holds; false when it never did.
bool spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 4000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool ready(const std::future<Answer>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

std::string text_of(char* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

// Handles every event that is due now.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// One X server and toolkit for the whole suite; each test gets fresh dialogs and folders.
class FileChooser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new XServer;
    // No session bus: the dialog would start one tied to this X server, and when the server goes
    // at the end, the bus goes too and the toolkit's bus connection ends the process with SIGTERM.
    env_ = new testing::ScopedEnv{{"DISPLAY", x_->display()},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"GTK_USE_PORTAL", std::nullopt},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velquin-test-bus"}};
    IgnoreToolkitLeaks ignore;
    toolkit_ = x_->ready() && gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // Closed before the server goes, so that nothing later in this process meets a dead display.
    IgnoreToolkitLeaks ignore;
    if (toolkit_) gdk_display_close(gdk_display_get_default());
    delete env_;
    delete x_;
  }
  void SetUp() override {
    ASSERT_TRUE(toolkit_) << "no X server (Xvfb) for the toolkit";
    fs::create_directories(start() / "project");
    std::ofstream(start() / "SKILL.MD") << "---\n";
  }
  void TearDown() override {
    choosers_.reset();
    drain();
  }
  fs::path start() const { return fs::weakly_canonical(dir_.path()) / "start"; }

  static inline XServer* x_ = nullptr;
  static inline testing::ScopedEnv* env_ = nullptr;
  static inline bool toolkit_ = false;
  IgnoreToolkitLeaks ignore_;
  testing::TempDir dir_;
  std::unique_ptr<FileChoosers> choosers_ = std::make_unique<FileChoosers>(post_idle);
};

TEST_F(FileChooser, AnOpenFileDialogFromATaskThreadShowsOnTheMainThreadAndAnswersTheChosenFile) {
  ChooserRequest request{ChooserKind::OpenFile, "Выберите SKILL.md или архив навыка", start(),
                         {{"Навык", {"md", "zip", "skill"}}}, "main"};
  std::promise<Answer> answer;
  auto future = answer.get_future();
  std::thread task([&] { answer.set_value(choosers_->choose(request)); });

  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog(request.title)) != nullptr; }));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(text_of(gtk_file_chooser_get_current_folder(chooser)), start().string());
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Навык");
  g_slist_free(filters);
  // The extensions match in any letter case, as users name their files.
  for (auto [name, shown] : {std::pair{"SKILL.MD", true}, {"a.Zip", true}, {"b.skill", true}, {"c.txt", false}}) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
  }

  std::string file = (start() / "SKILL.MD").string();
  gtk_file_chooser_select_filename(chooser, file.c_str());
  ASSERT_TRUE(spin_until([&] { return text_of(gtk_file_chooser_get_filename(chooser)) == file; }));
  EXPECT_FALSE(ready(future));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return ready(future); }));
  task.join();
  EXPECT_EQ(future.get(), std::optional<fs::path>(file));
  EXPECT_TRUE(spin_until([&] { return find_dialog(request.title) == nullptr; }));
}

TEST_F(FileChooser, AFolderDialogOnTheMainThreadKeepsTheToolkitRunningUntilAnswered) {
  ChooserRequest request{ChooserKind::Folder, "Выберите рабочую папку проекта", start(), {}, "main"};
  struct Case {
    std::string name;
    int response;
    Answer expected;
  } cases[] = {
      {"chosen", GTK_RESPONSE_ACCEPT, start() / "project"},
      {"cancelled", GTK_RESPONSE_CANCEL, std::nullopt},
      {"closed by the window manager", GTK_RESPONSE_DELETE_EVENT, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The main thread is inside `choose`; the answer comes from work the nested loop runs.
    bool answered = false;
    std::function<void()> answer = [&] {
      GtkWidget* dialog = find_dialog(request.title);
      if (!dialog) return post_idle(answer);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      std::string folder = (start() / "project").string();
      // The toolkit changes folders in its own time; the answer is given once it is there.
      if (text_of(gtk_file_chooser_get_filename(chooser)) != folder) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        return post_idle(answer);
      }
      answered = true;
      gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    };
    post_idle(answer);
    EXPECT_EQ(choosers_->choose(request), c.expected);
    EXPECT_TRUE(answered);
  }
}

TEST_F(FileChooser, ClosingTheOwnerWindowCancelsItsDialogsOnly) {
  ChooserRequest mine{ChooserKind::Folder, "mine", start(), {}, "main"};
  ChooserRequest other{ChooserKind::Folder, "other", start(), {}, "quick"};
  std::promise<Answer> other_answer;
  auto other_future = other_answer.get_future();
  std::thread task([&] { other_answer.set_value(choosers_->choose(other)); });
  ASSERT_TRUE(spin_until([&] { return find_dialog("other") != nullptr; }));

  std::function<void()> close_owner = [&] {
    if (!find_dialog("mine")) return post_idle(close_owner);
    choosers_->cancel_owned_by("main");
  };
  post_idle(close_owner);
  EXPECT_EQ(choosers_->choose(mine), std::nullopt);
  EXPECT_FALSE(ready(other_future));
  EXPECT_NE(find_dialog("other"), nullptr);

  choosers_->cancel_owned_by("quick");
  ASSERT_TRUE(spin_until([&] { return ready(other_future); }));
  task.join();
  EXPECT_EQ(other_future.get(), std::nullopt);
}

TEST_F(FileChooser, ExitCancelsOpenAndWaitingDialogsAndLaterRequestsAnswerAtOnce) {
  ChooserRequest shown{ChooserKind::OpenFile, "shown", start(), {}, "main"};
  ChooserRequest waiting{ChooserKind::OpenFile, "waiting", start(), {}, "main"};
  std::promise<Answer> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  std::thread first([&] { a.set_value(choosers_->choose(shown)); });
  ASSERT_TRUE(spin_until([&] { return find_dialog("shown") != nullptr; }));
  // The second request is handed over, but the main thread does not run its turn before the close.
  std::thread second([&] { b.set_value(choosers_->choose(waiting)); });

  choosers_->close();
  first.join();
  EXPECT_EQ(fa.get(), std::nullopt);
  // Its hand-over may come after the close, which refuses it at once; or before, and be cancelled.
  second.join();
  EXPECT_EQ(fb.get(), std::nullopt);
  // Nothing is shown for the cancelled request once the main thread runs again.
  drain();
  EXPECT_EQ(find_dialog("waiting"), nullptr);
  EXPECT_EQ(find_dialog("shown"), nullptr);
  EXPECT_EQ(choosers_->choose(shown), std::nullopt);
}

}  // namespace
}  // namespace velquin::platform
