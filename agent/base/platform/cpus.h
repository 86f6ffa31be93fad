// The processors this process may run on.
#pragma once

namespace lumora {

// How many CPUs the calling thread may run on now: on Linux the count of
// its affinity mask (what `taskset` or a container's cpuset allows), on
// macOS the active CPU count (hw.activecpu). At least 1; the machine's
// count when the system does not say.
unsigned usable_cpu_count();

}  // namespace lumora
