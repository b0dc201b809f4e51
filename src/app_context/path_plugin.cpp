/*
 * Answers the page's request for the home or resource folder; each path that takes the command
 * replies exactly once.
 */
#include "app_context/app_context.h"
#include "lib/shell/env/env.h"

namespace velquin::app_context {

namespace {

using Respond = std::function<void(bool, Json)>;

// The folders the page asks for by name: the application's resources and the user's home.
std::optional<fs::path> named_directory(std::string_view name) {
  if (name == "resource") return shell::app_resource_dir();
  if (name == "home") {
    fs::path home = shell::home_dir();
    // A relative home would depend on the working directory, so it counts as not found.
    if (home.is_absolute()) return home;
  }
  return std::nullopt;
}

class PathPlugin final : public app_framework::Plugin {
 public:
  std::string_view name() const override { return "path"; }

  bool handle(platform::Shell&, std::string_view command, const Json& args, const Respond& respond) override {
    // False means no reply was sent, so the host can go on looking; from here on each path replies
    // and returns true.
    if (command != "resolve_directory") return false;
    const Json* directory = json_at(args, {"directory"});
    // The type test must come first: get_ref throws on a value that is not a string.
    if (!directory || !directory->is_string() ||
        (directory->get_ref<const std::string&>() != "home" && directory->get_ref<const std::string&>() != "resource")) {
      respond(false, Json("invalid args for command `resolve_directory`: expected a directory \"home\" or \"resource\""));
      return true;
    }
    auto found = named_directory(directory->get_ref<const std::string&>());
    if (!found) respond(false, Json("unknown path"));
    else respond(true, Json(lossy_utf8(found->string())));
    return true;
  }
};

}  // namespace

std::unique_ptr<app_framework::Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace velquin::app_context
