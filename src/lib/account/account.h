// Account, sign-in and the secure store.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "base/base.h"

namespace velquin::account {

// Sign-ins waiting for their browser redirect, by OAuth state value. The deep-link listener
// holds a second reference to the same table.
using RedirectSender = std::function<void(std::string url)>;
using PendingSignIns = Guarded<std::map<std::string, RedirectSender>>;

struct AuthState {
  std::shared_ptr<PendingSignIns> pending_sign_ins = std::make_shared<PendingSignIns>();
};

}  // namespace velquin::account
