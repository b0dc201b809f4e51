// The loopback proxy through which the design editor reaches the cloud with the signed-in
// account's token. It lends that token, so it serves only callers that present the secret of
// this launch as the first path segment, and only under a loopback Host and Origin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/base.h"

namespace velquin::design_proxy {

// The token and tenant a request borrows, read when it begins.
struct DesignProxyCredentials {
  std::optional<std::string> token;
  std::optional<std::string> tenant;
};
using CredentialsSource = std::function<DesignProxyCredentials()>;

inline constexpr std::string_view kIdentityPath = "/api/__velquin_desktop";
inline constexpr std::string_view kRefreshPath = "/api/id/auth/refresh";
inline constexpr std::string_view kBusy = "прокси Design занят";
inline constexpr std::string_view kSignInText = "Войдите в Velquin ID в приложении";

struct DesignRoutes {
  std::string cloud_origin;
  std::string account_base;
  std::string identity;
  std::string secret;
};

// The upstream URL of a route path and query (the secret already taken off).
std::string design_proxy_target(const DesignRoutes& routes, std::string_view path, std::string_view query);

// Serves the one request of a connection; the error text is for tests only.
Status handle_design_proxy_request(int fd, const HttpClient& client, const DesignRoutes& routes,
                                   const CredentialsSource& credentials);

class DesignProxy {
 public:
  explicit DesignProxy(CredentialsSource credentials);
  ~DesignProxy();
  DesignProxy(const DesignProxy&) = delete;
  DesignProxy& operator=(const DesignProxy&) = delete;

  // Starts once; later calls give the first port and keep the first bases.
  Result<std::uint16_t> start_design_proxy(std::string cloud_origin, std::string account_base);
  std::optional<std::string> design_proxy_identity() const;
  // What the editor's development server is given as its API target: the address with this
  // launch's secret as the first path segment. Absent before the start.
  std::optional<std::string> design_proxy_api_target() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velquin::design_proxy
