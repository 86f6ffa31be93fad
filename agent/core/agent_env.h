// What the agent's parts take from their surroundings (clock, random
// source, owner, waits), and the event its loop waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>

#include "agent/base/thread_annotations.h"

namespace lumora {

// A one-shot flag that threads can wait on (set / clear / wait with timeout).
class AgentEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag is (or becomes) set within `seconds`.
  bool wait(double seconds);

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool flag_ GUARDED_BY(mu_) = false;
};

// Things the agent takes from its surroundings; tests replace them.
struct AgentEnv {
  // Monotonic seconds (timers, deadlines). Default: steady_clock.
  std::function<double()> monotonic;
  // Fills the buffer from a cryptographically secure source. Default:
  // OpenSSL RAND_bytes (throws when it fails).
  std::function<void(unsigned char*, size_t)> secure_random;
  // The agent's persisted/pinned owner (agent_owner.json or
  // CATALOG_OWNER_UID). Default: current_agent_owner_uid().
  std::function<std::string()> current_owner_uid;
  // The scanner loop's waits: true when the event is set within `seconds`.
  // Default: event.wait(seconds). Tests advance their clock instead.
  std::function<bool(AgentEvent& event, double seconds)> wait;
};

}  // namespace lumora
