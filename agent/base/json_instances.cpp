// The one place where the JSON value type's members and its writer are
// compiled (see the extern declarations in json.h).
#include "agent/base/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<lumora::Json>;
