#include "agent/cloud/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {
namespace {

// Bytes of a streamed request body curl asks for at a time (its upload buffer).
constexpr long kStreamedReadBytes = 512 * 1024;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (e.g. after "100 Continue") starts
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Tracks when bytes last moved in either direction.
struct IdleWatch {
  double limit_seconds;
  double last_activity = steady_now();
  curl_off_t last_total = 0;
  bool expired = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* idle = static_cast<IdleWatch*>(user);
  double now = steady_now();
  if (dlnow + ulnow != idle->last_total) {
    idle->last_total = dlnow + ulnow;
    idle->last_activity = now;
    return 0;
  }
  if (now - idle->last_activity >= idle->limit_seconds) {
    idle->expired = true;
    return 1;  // abort the transfer
  }
  return 0;
}

TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return TransportFailure::Tls;
    default:
      return TransportFailure::Other;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Idle clients, each with its open connections, so a request to a server
// asked before reuses a connection instead of opening one (and its TLS
// session). A client serves one request at a time; a few are kept.
class ClientPool {
 public:
  CurlHandle take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!idle_.empty()) {
        CurlHandle c = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(c.get());  // options go; connections and sessions stay
        return c;
      }
    }
    return CurlHandle(curl_easy_init());
  }
  void give_back(CurlHandle c) {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CurlHandle> idle_;
};

ClientPool& client_pool() {
  static ClientPool* pool = new ClientPool;  // never destroyed: used until exit
  return *pool;
}

struct StreamState {
  StreamedBody::Reader read;
  uint64_t left;
  std::string error;
};

size_t on_read_body(char* out, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, s->left));
  if (want == 0) return 0;
  try {
    const size_t n = s->read(out, want);
    if (n == 0 || n > want) {
      s->error = "request body ended early";
      return CURL_READFUNC_ABORT;
    }
    s->left -= n;
    return n;
  } catch (const std::exception& e) {
    s->error = std::string("request body failed: ") + e.what();
    return CURL_READFUNC_ABORT;
  }
}
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return "";
}

std::string mozilla_ca_bundle() {
  // Looked for once: every request asks.
  static const std::string found = [] {
    static const char* kCandidates[] = {"/etc/ssl/certs/ca-certificates.crt",
                                        "/etc/pki/tls/certs/ca-bundle.crt"};
    for (const char* path : kCandidates) {
      if (access(path, R_OK) == 0) return std::string(path);
    }
    return std::string();
  }();
  return found;
}

HttpResponse open_url_without_redirects(const HttpRequest& request, long timeout_seconds,
                                        const TlsTrust* trust) {
  global_init_once();
  CurlHandle curl = client_pool().take();
  if (!curl) throw TransportError(TransportFailure::Other, "could not start an HTTP client");
  CURL* c = curl.get();
  if (timeout_seconds < 1) timeout_seconds = 1;

  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw TransportError(TransportFailure::Other, "out of memory");
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  // Per-read time-out: the progress callback (called at least once a
  // second) ends the exchange when no byte has moved for `timeout_seconds`.
  IdleWatch idle{static_cast<double>(timeout_seconds)};
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &idle);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  std::string ca = trust && !trust->ca_file.empty() ? trust->ca_file : mozilla_ca_bundle();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  std::string method = request.method;
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  static const std::string kNoBody;
  StreamState stream;
  if (request.streamed_body) {
    stream.read = request.streamed_body->open();
    stream.left = request.streamed_body->size;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(c, CURLOPT_READDATA, &stream);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream.left));
    // Large reads: a streamed body is made a piece per read.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kStreamedReadBytes);
    // UPLOAD means PUT unless the method is named.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // No body: say so with "Content-Length: 0" (servers may refuse a POST
    // without a length) and keep curl from adding a form Content-Type.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kNoBody.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  }
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && !stream.error.empty()) {
    throw TransportError(TransportFailure::Other, stream.error);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && idle.expired) {
    throw TransportError(TransportFailure::Timeout,
                         "no data for " + std::to_string(timeout_seconds) + " seconds");
  }
  if (rc != CURLE_OK) {
    TransportFailure kind = classify(rc);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    text = trim(text);
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
      text = "certificate verify failed (" + text + ")";
    }
    throw TransportError(kind, text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Only a client whose exchange ended normally goes back for reuse: after a
  // refusal the server may not have read the whole request body, and the
  // rest of it would arrive as the next request on that connection.
  const bool body_sent = !request.streamed_body || stream.left == 0;
  if (body_sent && response.status >= 200 && response.status < 300) {
    client_pool().give_back(std::move(curl));
  }
  return response;
}

HttpSender make_http_sender(TlsTrust trust) {
  return [trust = std::move(trust)](const HttpRequest& request, long timeout_seconds) {
    return open_url_without_redirects(request, timeout_seconds, &trust);
  };
}

std::string percent_encode_path(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace lumora
