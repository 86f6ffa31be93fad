# Writes OUTPUT, a C++ source defining the bytes of INPUT as
# lumora::detail::kAdminPageBytes / kAdminPageSize.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
# Break the initialiser into lines of 24 bytes.
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT}
"// Generated from admin_page.html at build time; do not edit.
#include <cstddef>

namespace lumora::detail {
extern const char kAdminPageBytes[];
extern const std::size_t kAdminPageSize;
const char kAdminPageBytes[] = {
${_bytes}'\\0'};
const std::size_t kAdminPageSize = ${_size};
}  // namespace lumora::detail
")
