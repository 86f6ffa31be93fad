// Small pieces the AppDelegate's source files share; not part of its interface.
#pragma once

namespace lumora::menubar {

// "true" or "false", as the app's log lines spell flags.
inline const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace lumora::menubar
