// Outbound HTTP(S) for the cloud links, on libcurl.
//
// Promises: certificate verification is always on (never switched off, even
// for loopback), redirects are never followed (a 30x answer comes back to
// the caller with its headers, `Location` among them), only http and https
// are spoken, and the time-out bounds connecting and every wait for data.
// Transport failures are thrown as TransportError; every HTTP answer, error
// statuses included, is returned as an HttpResponse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/catalog/text_stream.h"

namespace lumora {

// A request body made while it is sent, for bodies too large to hold as
// one string: each attempt of a retried request opens a pass of its own.
using StreamedBody = TextStream;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // nullopt: the request has no body
  // Sent instead of `body` when set.
  std::optional<StreamedBody> streamed_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // Value of the first header of that name (any letter case), or "".
  std::string header(std::string_view name) const;
  bool is_redirect() const {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }
  bool is_error() const { return status >= 300; }
};

enum class TransportFailure { Resolve, Connect, Tls, Timeout, Other };

// The request never got an HTTP answer. what() is a one-line description of
// the cause (for certificate problems it contains "certificate verify
// failed"); it never contains request headers or bodies.
struct TransportError : std::runtime_error {
  TransportError(TransportFailure kind, const std::string& what)
      : std::runtime_error(what), kind(kind) {}
  TransportFailure kind;
};

// Which certificates a server must chain to. Empty `ca_file`: the Mozilla CA
// list shipped by the system (ca-certificates) when it is present and loads,
// otherwise the platform's default trust store.
struct TlsTrust {
  std::string ca_file;
};

// The system's Mozilla CA bundle path, or "" when it is not installed (looked
// for once per process).
std::string mozilla_ca_bundle();

// Sends `request` once. `timeout_seconds` bounds connecting and each read
// (a stall of that long without data ends the exchange). Thread-safe.
// Connections are kept open after an answer and reused by the next request
// to the same server (from any thread; a few idle clients are kept).
HttpResponse open_url_without_redirects(const HttpRequest& request, long timeout_seconds,
                                        const TlsTrust* trust = nullptr);

// The seam through which cloud code sends requests; tests and callers with
// their own trust replace it.
using HttpSender = std::function<HttpResponse(const HttpRequest&, long timeout_seconds)>;

// A sender that uses open_url_without_redirects with `trust` (copied).
HttpSender make_http_sender(TlsTrust trust = {});

// Percent-encodes a path value: unreserved characters and "/" stay as they
// are, everything else becomes %XX.
std::string percent_encode_path(std::string_view value);

}  // namespace lumora
