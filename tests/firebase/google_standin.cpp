/*
 * Runs a small HTTP server on a loopback port that plays an OAuth token endpoint and a Cloud
 * Storage API for tests. A client posts a signed assertion to /token, receives a numbered bearer
 * token, and shows it on upload, lookup and delete requests, which work on an in-memory map of
 * objects. Handlers run on the HTTP library's threads while the test calls the public methods from
 * its own, so both sides meet in Impl under one mutex. Fixed settings and routes must be in place
 * before the server thread starts.
 */
#include "tests/firebase/google_standin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace lumora::testing {

// Maps the URL-safe alphabet back to the standard one and restores the padding, since
// EVP_DecodeBlock wants whole groups of four. It also counts padding as output bytes: "TQ" becomes
// "TQ==", decodes to three bytes, and loses two for the padding, which leaves "M".
std::string base64url_decode(const std::string& text) {
  std::string b64 = text;
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) throw std::invalid_argument("bad base64");
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {

// RS256 is RSA with PKCS#1 v1.5 padding, OpenSSL's default for an RSA key, over SHA-256.
// EVP_DigestVerify can return 0 or a negative value on failure, so only exactly 1 counts as valid.
bool verify_rs256(const std::string& public_pem, const std::string& data, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// In "a%2Fb" the loop reads "2F" as hex, appends '/' and skips the two digits. A '%' with fewer
// than two characters after it is copied as it stands.
std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D inside a value does not break
// the pair. A piece without '=' is dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) out[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(Json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

}  // namespace

// The key, email, bucket and port are set during construction, before the server thread starts,
// and only read afterwards, so they are used without a lock.
struct GoogleStandIn::Impl {
  std::string public_pem;
  std::string client_email;
  std::string bucket;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mu;  // guards everything below
  bool accept_owner = false;
  int token_lifetime = 3600;
  int fail_count = 0;
  int fail_status = 500;
  int issued = 0;
  std::vector<std::string> tokens;
  std::vector<std::string> problems;
  std::vector<std::string> requests;
  std::map<std::string, Object> objects;

  std::string token_uri() const { return "http://127.0.0.1:" + std::to_string(port) + "/token"; }

  // Takes mu itself, and std::mutex is not recursive, so callers must not hold it. Code already
  // under the lock appends to problems directly.
  void problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    problems.push_back(text);
  }

  // Checks the bearer token; answers 401 and records a problem when wrong.
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard<std::mutex> lock(mu);
    const std::string prefix = "Bearer ";
    if (auth.rfind(prefix, 0) == 0) {
      std::string token = auth.substr(prefix.size());
      if (accept_owner && token == "owner") return true;
      // Issued tokens are never dropped or aged: token_lifetime only changes the expires_in a
      // client is told, so an old token keeps working here.
      for (const std::string& t : tokens) {
        if (t == token) return true;
      }
    }
    problems.push_back("unauthorised " + req.method + " " + req.target);
    answer_error(res, 401, "Invalid Credentials");
    return false;
  }

  // Uses up one planned failure per call. The storage handlers call it after authorised(), so a
  // request refused with 401 does not consume one, and an injected failure is not added to
  // problems.
  bool injected_failure(httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_count <= 0) return false;
    --fail_count;
    answer_error(res, fail_status, "injected failure");
    return true;
  }

  // Checks the assertion step by step and refuses at the first mismatch, with the reason in both
  // problems and the reply. The lock is taken only after the checks, because fail() goes through
  // problem(), which locks mu itself.
  void token(const httplib::Request& req, httplib::Response& res) {
    auto form = parse_form(req.body);
    auto fail = [&](const std::string& why) {
      problem("token: " + why);
      res.status = 400;
      res.set_content(Json{{"error", "invalid_grant"}, {"error_description", why}}.dump(), "application/json");
    };
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return fail("content type");
    }
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return fail("grant_type");
    const std::string& jwt = form["assertion"];
    size_t d1 = jwt.find('.');
    size_t d2 = jwt.find('.', d1 == std::string::npos ? 0 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos) return fail("assertion is not a JWT");
    Json header, claims;
    std::string sig;
    try {
      header = Json::parse(base64url_decode(jwt.substr(0, d1)));
      claims = Json::parse(base64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)));
      sig = base64url_decode(jwt.substr(d2 + 1));
    } catch (const std::exception&) {
      return fail("assertion parts unreadable");
    }
    if (header.value("alg", "") != "RS256" || header.value("typ", "") != "JWT") return fail("header");
    // The signature covers the first two parts exactly as sent, still encoded and joined by their
    // dot, so the text up to d2 is verified and not the decoded JSON.
    if (!verify_rs256(public_pem, jwt.substr(0, d2), sig)) return fail("signature");
    if (claims.value("iss", "") != client_email || claims.value("sub", "") != client_email) {
      return fail("iss/sub");
    }
    if (claims.value("aud", "") != token_uri()) return fail("aud");
    std::string scope = claims.value("scope", "");
    if (scope.find("https://www.googleapis.com/auth/datastore") == std::string::npos ||
        scope.find("https://www.googleapis.com/auth/devstorage.read_write") == std::string::npos) {
      return fail("scope");
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t iat = claims.value("iat", int64_t{0});
    int64_t exp = claims.value("exp", int64_t{0});
    // A missing iat or exp reads as 0. The lifetime may be at most 3600 seconds, and iat may lie
    // up to 60 seconds ahead, which tolerates clock skew: at now = 1000, iat 1000 with exp 4600
    // passes and exp 4601 fails.
    if (exp <= now || exp - iat > 3600 || iat > now + 60) return fail("iat/exp");
    std::lock_guard<std::mutex> lock(mu);
    std::string token = "ya29.test-" + std::to_string(++issued);
    tokens.push_back(token);
    res.set_content(Json{{"access_token", token}, {"expires_in", token_lifetime}, {"token_type", "Bearer"}}.dump(),
                    "application/json");
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res) || injected_failure(res)) return;
    auto fail = [&](const std::string& why) {
      problem("upload: " + why);
      answer_error(res, 400, why);
    };
    if (req.matches[1] != bucket) return fail("bucket");
    if (req.get_param_value("uploadType") != "multipart") return fail("uploadType");
    std::string ctype = req.get_header_value("Content-Type");
    const std::string prefix = "multipart/related; boundary=";
    if (ctype.rfind(prefix, 0) != 0) return fail("content type " + ctype);
    std::string boundary = ctype.substr(prefix.size());
    const std::string& body = req.body;
    std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    if (body.rfind(head, 0) != 0) return fail("first part header");
    size_t meta_end = body.find("\r\n--" + boundary + "\r\n", head.size());
    if (meta_end == std::string::npos) return fail("second boundary");
    Json meta = Json::parse(body.substr(head.size(), meta_end - head.size()), nullptr, false);
    if (!meta.is_object()) return fail("metadata is not JSON");
    // The second boundary line is CR LF and two dashes (4), the boundary, then CR LF (2). With
    // meta_end 100 and boundary "xyz" the media part starts at 100 + 4 + 3 + 2 = 109.
    size_t media_head = meta_end + 4 + boundary.size() + 2;
    std::string ct_line = "Content-Type: " + meta.value("contentType", "") + "\r\n\r\n";
    if (body.compare(media_head, ct_line.size(), ct_line) != 0) return fail("media part header");
    std::string tail = "\r\n--" + boundary + "--\r\n";
    // The length check must come first: in a short body the closing boundary could overlap the
    // media header, and the unsigned subtraction below would wrap. Media of zero bytes still
    // passes.
    if (body.size() < media_head + ct_line.size() + tail.size() ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
      return fail("closing boundary");
    }
    std::string data = body.substr(media_head + ct_line.size(), body.size() - tail.size() - media_head - ct_line.size());
    std::string name = meta.value("name", "");
    if (name.empty()) return fail("object name");
    {
      std::lock_guard<std::mutex> lock(mu);
      objects[name] = Object{data, meta};
    }
    Json answer = meta;
    answer["bucket"] = bucket;
    answer["size"] = std::to_string(data.size());
    res.set_content(answer.dump(), "application/json");
  }

  // The object name from the raw target: one percent-encoded segment.
  bool object_name(const httplib::Request& req, httplib::Response& res, std::string& name) {
    // The raw target is used because the name must still be encoded to tell a '/' inside it from a
    // path separator: "a%2Fb.json" gives a/b.json, while a plain "a/b.json" is refused with 404
    // and recorded.
    std::string target = req.target.substr(0, req.target.find('?'));
    std::string prefix = "/storage/v1/b/" + bucket + "/o/";
    if (target.rfind(prefix, 0) != 0) {
      problem("object request for another bucket: " + target);
      answer_error(res, 404, "No such bucket");
      return false;
    }
    std::string encoded = target.substr(prefix.size());
    if (encoded.find('/') != std::string::npos) {
      problem("object name not percent-encoded: " + encoded);
      answer_error(res, 404, "Not Found");
      return false;
    }
    name = url_decode(encoded);
    return true;
  }

  void get_object(const httplib::Request& req, httplib::Response& res) {
    std::string name;
    if (!authorised(req, res) || injected_failure(res) || !object_name(req, res, name)) return;
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find(name);
    // A missing object is an ordinary answer, so unlike a malformed request it is not recorded in
    // problems.
    if (it == objects.end()) return answer_error(res, 404, "No such object: " + bucket + "/" + name);
    res.set_content(Json{{"name", name}}.dump(), "application/json");
  }

  void delete_object(const httplib::Request& req, httplib::Response& res) {
    std::string name;
    if (!authorised(req, res) || injected_failure(res) || !object_name(req, res, name)) return;
    std::lock_guard<std::mutex> lock(mu);
    if (objects.erase(name) == 0) return answer_error(res, 404, "No such object: " + bucket + "/" + name);
    res.status = 204;
  }
};

GoogleStandIn::GoogleStandIn(std::string public_key_pem, std::string client_email, std::string bucket)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.public_pem = std::move(public_key_pem);
  m.client_email = std::move(client_email);
  m.bucket = std::move(bucket);
  // The logger can take mu because the library calls it after the handler has returned and
  // released its own lock.
  m.server.set_logger([&m](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard<std::mutex> lock(m.mu);
    m.requests.push_back(req.method + " " + req.target);
  });
  m.server.Post("/token", [&m](const httplib::Request& q, httplib::Response& r) { m.token(q, r); });
  m.server.Post(R"(/upload/storage/v1/b/([^/]+)/o)",
                [&m](const httplib::Request& q, httplib::Response& r) { m.upload(q, r); });
  m.server.Get(R"(/storage/v1/b/.*)", [&m](const httplib::Request& q, httplib::Response& r) { m.get_object(q, r); });
  m.server.Delete(R"(/storage/v1/b/.*)",
                  [&m](const httplib::Request& q, httplib::Response& r) { m.delete_object(q, r); });
  // Binding happens here and not on the thread, so the port that token_uri() needs is known, and a
  // failure can throw, before the constructor returns.
  m.port = m.server.bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("stand-in cannot bind");
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
}

// listen_after_bind() blocks until stop(), so stop comes first. The join must finish before impl_
// is destroyed, since the thread uses its server.
GoogleStandIn::~GoogleStandIn() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string GoogleStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string GoogleStandIn::token_uri() const { return impl_->token_uri(); }

void GoogleStandIn::accept_owner_token(bool accept) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accept_owner = accept;
}

void GoogleStandIn::set_token_lifetime(int seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->token_lifetime = seconds;
}

// Replaces what is left of an earlier count instead of adding to it, and a count of 0 switches
// failures off.
void GoogleStandIn::fail_storage_requests(int count, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fail_count = count;
  impl_->fail_status = status;
}

int GoogleStandIn::tokens_issued() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->issued;
}

std::vector<std::string> GoogleStandIn::problems() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->problems;
}

std::vector<std::string> GoogleStandIn::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::optional<GoogleStandIn::Object> GoogleStandIn::object(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find(name);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> GoogleStandIn::object_names() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> names;
  for (const auto& [name, obj] : impl_->objects) names.push_back(name);
  return names;
}

// Bypasses the upload path: no token, no checks and no entry in requests, and the metadata holds
// just the name. An existing object of that name is replaced.
void GoogleStandIn::put_object(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->objects[name] = Object{data, Json{{"name", name}}};
}

}  // namespace lumora::testing
