/*
 * Answers the three response notification commands with fixed results: sending and asking for
 * permission fail with one shared message, while the settings query succeeds with an object whose
 * unsupported flag is true.
 */
#include "dictation/dictation.h"

namespace velquin::dictation {

namespace {
constexpr std::string_view kUsePlugin = "Use the platform notification plugin";
}

void register_response_notification_commands(commands::CommandTable& table) {
  table.on("send_response_notification", [](commands::Call&) -> Result<Json> { return fail(std::string(kUsePlugin)); });
  table.on("response_notification_permission",
           [](commands::Call&) -> Result<Json> { return fail(std::string(kUsePlugin)); });
  table.on("response_notification_settings",
           [](commands::Call&) -> Result<Json> { return Json{{"unsupported", true}}; });
}

}  // namespace velquin::dictation
