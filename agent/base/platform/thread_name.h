// Naming the calling thread, as debuggers, crash reports and process
// listings show it, and lowering its priority.
#pragma once

namespace lumora {

// Names the calling thread; longer names are cut to what the system keeps
// (15 bytes on Linux). Failures are ignored: a name is only a label.
void name_this_thread(const char* name);

// Lets the calling thread run behind the process's other threads (background
// work that must not slow what a user waits for). Failures are ignored: the
// thread then runs as before.
void lower_this_thread_priority();

}  // namespace lumora
