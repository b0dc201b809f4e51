/*
 * Implements two shell plugins that turn front-end commands into updater and process operations.
 * In both, handle picks the method by command name, returns false for a name it does not know, and
 * otherwise leaves the result to the respond callback. The updater plugin hands its work to the
 * runtime; those tasks share one UpdaterCore with the plugin, so its settings must be filled by
 * the constructor or by start before the first command. The process plugin answers first and then
 * queues the exit on the main loop, with a restart marked beforehand in the shared Relaunch.
 */
#include "updater/updater.h"
#include "app_framework/app_framework.h"

namespace velquin::updater {

namespace {

using Respond = std::function<void(bool, Json)>;

// Floating-point values are refused, even whole ones. Unsigned values are compared in their own
// type because a very large one would turn negative as int64: 2147483648 is refused, -2147483648
// accepted.
bool fits_int32(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
  if (!v.is_number_integer()) return false;
  auto n = v.get<std::int64_t>();
  return n >= INT32_MIN && n <= INT32_MAX;
}

void answer(const Respond& respond, const Status& status) {
  if (status) respond(true, nullptr);
  else respond(false, Json(status.error().message));
}

void not_built(const Respond& respond, std::string_view command) {
  respond(false, Json(not_built_text(fmt::format("plugin:updater|{}", command))));
}

// What the tasks of one plugin share; they may outlive the plugin object itself.
struct UpdaterCore {
  // Tasks dereference this without a check.
  std::optional<UpdaterSettings> settings;
  // True from the moment an install is accepted until its task has finished.
  std::atomic<bool> installing{false};
};

class UpdaterPlugin final : public app_framework::Plugin {
 public:
  explicit UpdaterPlugin(std::optional<UpdaterSettings> settings) : core_(std::make_shared<UpdaterCore>()) {
    core_->settings = std::move(settings);
  }
  std::string_view name() const override { return "updater"; }

  void start(platform::Shell& shell) override {
    // Settings given at construction win over the context's.
    if (!core_->settings) core_->settings = updater_settings(shell.context());
  }

  bool handle(platform::Shell& shell, std::string_view command, const Json& args, const Respond& respond) override {
    if (command == "check") check(shell, respond);
    else if (command == "download_and_install") install(shell, args, respond);
    else if (command == "download" || command == "install") not_built(respond, command);
    else return false;
    return true;
  }

 private:
  void check(platform::Shell& shell, const Respond& respond) {
    shell.runtime().spawn([core = core_, respond] {
      // Finding no newer release is still a success: the optional inside the result is then empty
      // and release_json receives it as such.
      auto release = check_for_update(*core->settings);
      if (release) respond(true, release_json(*release));
      else respond(false, Json(release.error().message));
    });
  }

  void install(platform::Shell& shell, const Json& args, const Respond& respond) {
    const Json* event = args.is_object() ? json_at(args, {"progressEvent"}) : nullptr;
    // Checked before the installing flag is taken, so a refused request cannot leave the flag set.
    if (!event || !event->is_string() || !valid_progress_event(event->get<std::string>())) {
      respond(false, Json("invalid progressEvent: expected \"updater://progress/\" and 1 to 64 letters, digits or "
                          "hyphens"));
      return;
    }
    // Tests and sets in one step, so of two simultaneous requests just one sees false and goes on.
    if (core_->installing.exchange(true)) {
      respond(false, Json("an update is already being installed"));
      return;
    }
    // The event name is copied because event points into args, which belongs to the caller. The
    // shell is held by reference and must outlive the task.
    shell.runtime().spawn_blocking([core = core_, &shell, name = event->get<std::string>(), respond] {
      auto status = download_and_install(*core->settings, [&](const Json& payload) { shell.emit(name, payload); });
      // Cleared before the answer, so a page that retries as soon as it hears of a failure is not
      // turned away.
      core->installing = false;
      answer(respond, status);
    });
  }

  std::shared_ptr<UpdaterCore> core_;
};

class ProcessPlugin final : public app_framework::Plugin {
 public:
  explicit ProcessPlugin(std::shared_ptr<Relaunch> relaunch) : relaunch_(std::move(relaunch)) {}
  std::string_view name() const override { return "process"; }

  bool handle(platform::Shell& shell, std::string_view command, const Json& args, const Respond& respond) override {
    if (command == "exit") exit(shell, args, respond);
    else if (command == "restart") restart(shell, respond);
    else return false;
    return true;
  }

 private:
  static void exit(platform::Shell& shell, const Json& args, const Respond& respond) {
    const Json* code = args.is_object() ? json_at(args, {"code"}) : nullptr;
    int value = 0;
    if (code && !code->is_null()) {
      // Checked first because get<int> would silently cut a larger number down.
      if (!fits_int32(*code)) {
        respond(false, Json(invalid_args_text("code", "exit", "expected a 32-bit integer")));
        return;
      }
      value = code->get<int>();
    }
    respond(true, nullptr);
    // Queued behind the answer, so the page hears it before the loop stops.
    shell.post_main([&shell, value] { shell.request_exit(value); });
  }

  void restart(platform::Shell& shell, const Respond& respond) {
    // Set before the exit is queued, so the request is already visible when the loop stops.
    relaunch_->request();
    respond(true, nullptr);
    shell.post_main([&shell] { shell.request_exit(0); });
  }

  std::shared_ptr<Relaunch> relaunch_;
};

}  // namespace

std::unique_ptr<app_framework::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(std::nullopt); }
std::unique_ptr<app_framework::Plugin> make_updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}
std::unique_ptr<app_framework::Plugin> make_process_plugin(std::shared_ptr<Relaunch> relaunch) {
  return std::make_unique<ProcessPlugin>(std::move(relaunch));
}

}  // namespace velquin::updater
