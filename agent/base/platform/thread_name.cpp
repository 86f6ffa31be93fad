#include "agent/base/platform/thread_name.h"

#include <pthread.h>
#if defined(__APPLE__)
#include <pthread/qos.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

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

void lower_this_thread_priority() {
#if defined(__APPLE__)
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#elif defined(__linux__)
  // On Linux a scheduling class belongs to a thread: this one alone runs
  // only on a processor nothing else wants (else, at least, behind the rest).
  sched_param none{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

}  // namespace lumora
