// What the module's own files share beyond the public header.
#pragma once

#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {

struct CallbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// A listener on 127.0.0.1 at `port` (0: one the system picks). The port may be one an earlier
// sign-in used moments ago; only another listener keeps it from being taken again.
Result<CallbackListener> bind_callback_listener(std::uint16_t port);

// Closes a descriptor once, when it goes out of scope or is released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard();
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The noted challenge of a server, by its token record key; a sign-in that succeeded forgets it.
std::optional<ChallengeParams> noted_challenge(McpOAuthState& state, const std::string& key);
void forget_challenge(McpOAuthState& state, const std::string& key);

// The client authentication of a registration, added to a token or revocation request.
void add_client_authentication(HttpRequest& request, FormPairs& form, const Registration& client);

}  // namespace velquin::mcp_oauth
