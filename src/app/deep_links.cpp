// Links of the application's own schemes: from a second launch, and the registration of the
// schemes with the desktop.
#include <algorithm>

#include "app/app.h"
#include "lib/account/account.h"
#include "lib/shell/shell.h"
#include "url/url.h"

namespace velquin::app {

void on_deep_link_urls(platform::Shell& shell, account::PendingSignIns& pending, const Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto parsed = url::parse(item.get<std::string>());
    if (!parsed) return;  // one bad URL drops the whole event
    links.push_back(parsed->href());
  }
  for (const auto& link : links) {
    if (link == "velquin-desktop://mail/complete") shell::reveal_main_window(shell);
    else if (account::complete_oauth_redirect(pending, link)) shell::reveal_main_window(shell);
  }
}

void on_second_launch(platform::Shell& shell, const platform::SecondLaunch& launch) {
  auto links = std::count_if(launch.args.begin(), launch.args.end(), account::is_app_deep_link);
  log_info("second launch with {} link(s)", links);
  account::on_second_instance(shell, launch.args, launch.cwd);
  // The listener's share of each link event that on_second_instance sent to the pages.
  auto pending = shell.states().get<account::AuthState>().pending_sign_ins;
  for (const auto& arg : launch.args)
    if (account::is_app_deep_link(arg)) on_deep_link_urls(shell, *pending, Json::array({arg}));
}

void register_deep_link_schemes(platform::Shell& shell) {
  auto entry = shell::app_launch_entry();
  if (!entry) {
    log_warn("the link schemes were not registered: {}", entry.error().message);
    return;
  }
  if (auto st = platform::register_url_schemes(*entry, shell.context().deep_link_schemes); !st)
    log_warn("the link schemes were not registered: {}", st.error().message);
}

}  // namespace velquin::app
