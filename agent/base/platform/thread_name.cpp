#include "agent/base/platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace lumora {

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  // Darwin names only the calling thread: one argument.
  pthread_setname_np(name);
#elif defined(__linux__)
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
#else
#error "no thread names for this system"
#endif
}

}  // namespace lumora
