// Dictation and the response-notification commands.
#pragma once

#include "base/base.h"

namespace velquin::dictation {

struct DictationState {
  // The sending end of the worker's command channel; created by the first command.
  Guarded<std::shared_ptr<void>> sender;
};

}  // namespace velquin::dictation
