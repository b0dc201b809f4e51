// Dispatcher overhead: one trivial synchronous command, name lookup, argument reading and answer.
#include <benchmark/benchmark.h>

#include "lib/commands/commands.h"
#include "app_framework/app_framework.h"
#include "platform/platform.h"

namespace {

using namespace velquin;

// Answers each call with a fixed success and does no window work, so the benchmarks below time the
// dispatcher and not a desktop shell. The accessors hand out references to members, so the shell
// must outlive whatever keeps them.
class NullShell : public platform::Shell {
 public:
  const app_framework::AppContext& context() const override { return ctx_; }
  app_framework::StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }
  void emit(std::string_view, const Json&) override {}
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  // Runs the function on the caller's thread before returning, so no main loop is needed.
  void post_main(std::function<void()> fn) override { fn(); }
  void request_exit(int) override {}
  bool has_window(std::string_view) override { return true; }
  Result<bool> window_is_visible(std::string_view) override { return true; }
  Status window_show(std::string_view) override { return {}; }
  Status window_hide(std::string_view) override { return {}; }
  Status window_focus(std::string_view) override { return {}; }
  Result<bool> window_is_fullscreen(std::string_view) override { return false; }
  Status window_set_fullscreen(std::string_view, bool) override { return {}; }
  Status open_url(std::string_view) override { return {}; }

 private:
  app_framework::AppContext ctx_;
  app_framework::StateRegistry states_;
  Runtime runtime_;
};

void TrivialSyncCommand(benchmark::State& state) {
  NullShell shell;
  commands::CommandTable table;
  table.on("window_is_maximized", [](commands::Call&) -> Result<Json> { return Json(false); });
  Json args = Json::object();
  // Outlives each callback that captures it by reference. The handler answers false, so the first
  // reply turns it from true to false. In the callback `ok &&` comes first, so a failed answer is
  // never read as a bool.
  bool last = true;
  for (auto _ : state) {
    // Built anew on each pass because the dispatcher takes it by move; the copy of the name and
    // arguments is therefore part of the measured time.
    platform::Invocation inv;
    inv.name = "window_is_maximized";
    inv.args = args;
    inv.respond = [&last](bool ok, Json v) { last = ok && v.get<bool>(); };
    commands::invoke_dispatcher(shell, table, std::move(inv));
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TrivialSyncCommand);

// Differs from the trivial case in that the handler reads an argument: cols is 120, so it answers
// true. The id and rows are copied with each call but not read by the handler.
void SyncCommandWithArguments(benchmark::State& state) {
  NullShell shell;
  commands::CommandTable table;
  table.on("terminal_resize", [](commands::Call& c) -> Result<Json> { return Json(c.u64("cols") > 0); });
  Json args = {{"id", "term-1"}, {"cols", 120}, {"rows", 40}};
  for (auto _ : state) {
    platform::Invocation inv;
    inv.name = "terminal_resize";
    inv.args = args;
    inv.respond = [](bool, Json v) { benchmark::DoNotOptimize(v); };
    commands::invoke_dispatcher(shell, table, std::move(inv));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SyncCommandWithArguments);

}  // namespace

BENCHMARK_MAIN();
