// Stand-ins for the Google services that have no offline emulator here: the
// OAuth token endpoint and the Cloud Storage JSON API (multipart upload,
// object lookup, delete), served over plain HTTP on 127.0.0.1.
//
// The token endpoint checks each assertion like the real one: RS256
// signature against the test key's public half, `iss`/`sub`, `aud` (the
// endpoint's own address), `scope`, `iat`/`exp`. The Storage side parses
// uploads strictly (boundary, part headers, metadata JSON, media) and only
// answers requests carrying a token it issued (or "owner" when told to act
// as an emulator). Every refusal is recorded in problems(), so a test can
// assert that none happened.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace lumora::testing {

class GoogleStandIn {
 public:
  struct Object {
    std::string data;
    Json metadata;  // the upload's metadata part as sent
  };

  // `public_key_pem` verifies assertions from `client_email`.
  GoogleStandIn(std::string public_key_pem, std::string client_email, std::string bucket);
  ~GoogleStandIn();
  GoogleStandIn(const GoogleStandIn&) = delete;
  GoogleStandIn& operator=(const GoogleStandIn&) = delete;

  std::string base_url() const;   // http://127.0.0.1:<port>
  std::string token_uri() const;  // base_url() + "/token"
  // Accept "Bearer owner" on Storage requests (the emulator convention).
  void accept_owner_token(bool accept);
  // Token lifetime handed out (seconds).
  void set_token_lifetime(int seconds);
  // The next `count` Storage requests answer `status` with an error body.
  void fail_storage_requests(int count, int status);

  int tokens_issued() const;
  std::vector<std::string> problems() const;
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> requests() const;
  std::optional<Object> object(const std::string& name) const;
  std::vector<std::string> object_names() const;
  void put_object(const std::string& name, const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes URL-safe Base64 with or without padding; throws on bad input.
std::string base64url_decode(const std::string& text);

}  // namespace lumora::testing
