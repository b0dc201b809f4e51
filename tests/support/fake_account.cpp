/*
 * Sends single requests to the fake service: post ignores the outcome, while follow_redirect gives
 * an empty string both when the request fails and when no Location comes back.
 */
#include "support/fake_account.h"

namespace velquin::testing {

void FakeAccountService::post(std::string_view path) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base() + std::string(path);
  (void)HttpClient().send(req);
}

std::string FakeAccountService::follow_redirect(const std::string& url) const {
  HttpRequest req;
  req.url = url;
  auto reply = HttpClient().send(req);
  if (!reply) return "";
  auto loc = reply->header_values("Location");
  return loc.empty() ? "" : loc.front();
}

}  // namespace velquin::testing
