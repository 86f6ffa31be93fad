// Naming the calling thread, as debuggers, crash reports and process
// listings show it.
#pragma once

namespace lumora {

// Names the calling thread; longer names are cut to what the system keeps
// (15 bytes on Linux). Failures are ignored: a name is only a label.
void name_this_thread(const char* name);

}  // namespace lumora
