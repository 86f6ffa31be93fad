// Finding a member's raw text in JSON text without building any value, so a
// large part of a document can be passed on as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// The raw text of the value reached from the top-level object through the
// object members `path` (for example {"backup", "catalog", "tree"}); nullopt
// unless each member on the path occurs exactly once in its object. The
// text must be JSON for the answer to mean anything (parse it too); on any
// other input this stops safely.
std::optional<std::string_view> json_member_text(std::string_view text,
                                                 const std::vector<std::string>& path);

}  // namespace lumora
