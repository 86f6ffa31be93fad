// Where the running program's own file lies.
#pragma once

#include <string>

namespace lumora {

// Absolute path of the running program, links resolved; "" when the system
// cannot tell.
std::string program_path();

}  // namespace lumora
