// Base64 text (standard and URL-safe) and random tokens in its URL-safe
// form. Used by the agent and the broker alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict Base64 decoding, standard alphabet or (url_safe) the URL-safe one;
// trailing "=" padding is optional. nullopt on any other byte or an
// impossible length.
std::optional<std::string> base64_decode(std::string_view in, bool url_safe = false);
// `nbytes` secure random bytes as unpadded URL-safe Base64; throws when the
// secure random source fails.
std::string random_urlsafe_text(size_t nbytes);

}  // namespace lumora
