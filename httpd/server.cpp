#include "httpd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace lumora::httpd {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes handed from the polling thread to the handler at a time.
constexpr size_t kBodyBufferBytes = 256 * 1024;
// How long a connection answered before its body ended drops what still
// arrives before it is closed (a close with unread input resets the
// connection, and the peer may lose the answer).
constexpr std::chrono::milliseconds kDrainTime{1000};
// A handler thread without work for this long ends.
constexpr std::chrono::seconds kIdleThreadTime{30};

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool value_is_clean(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (!addr) return "";
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// A refusal decided from the head, or nothing.
struct HeadRefusal {
  int status;
  const char* detail;
};

// Appends a header or query value to the Fields at `cls`, with its length:
// a NUL inside a name or value is seen, not cut.
MHD_Result add_field(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                     size_t value_size) {
  static_cast<Fields*>(cls)->emplace_back(std::string(key ? key : "", key ? key_size : 0),
                                          std::string(value ? value : "", value ? value_size : 0));
  return MHD_YES;
}

std::optional<HeadRefusal> read_head(MHD_Connection* conn, const char* url, const char* method,
                                     const char* version, const Limits& limits, RequestHead& head) {
  head.method = method;
  head.version = version;
  head.path = url;
  MHD_get_connection_values_n(
      conn, MHD_HEADER_KIND,
      add_field,
      &head.headers);
  MHD_get_connection_values_n(
      conn, MHD_GET_ARGUMENT_KIND,
      add_field,
      &head.query);
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    head.remote_addr = address_text(info->client_addr);
  }
  if (head.headers.size() > limits.max_headers) return HeadRefusal{431, kTooManyHeadersText};
  int lengths = 0, encodings = 0;
  std::string length_text, encoding;
  for (const auto& [name, value] : head.headers) {
    if (!is_token(name) || !value_is_clean(value)) return HeadRefusal{400, kBadHeaderText};
    std::string key = lower(name);
    if (key == "content-length") {
      ++lengths;
      length_text = trim(value);
    } else if (key == "transfer-encoding") {
      ++encodings;
      encoding = lower(trim(value));
    }
  }
  if (encodings > 0) {
    if (encodings != 1 || lengths != 0 || encoding != "chunked") return HeadRefusal{400, kBadFramingText};
    head.chunked = true;
  } else if (lengths > 0) {
    if (lengths != 1 || length_text.empty() || length_text.size() > 19 ||
        length_text.find_first_not_of("0123456789") != std::string::npos) {
      return HeadRefusal{400, kBadFramingText};
    }
    head.content_length = std::stoull(length_text);
  }
  // Absolute form: the path of the target, its authority as the Host.
  for (const char* scheme : {"http://", "https://"}) {
    if (lower(head.path.substr(0, std::strlen(scheme))) != scheme) continue;
    std::string rest = head.path.substr(std::strlen(scheme));
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    head.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::erase_if(head.headers, [](const auto& h) { return lower(h.first) == "host"; });
    head.headers.emplace_back("Host", authority);
  }
  if (head.path.empty() || head.path[0] != '/') {
    if (!(head.method == "OPTIONS" && head.path == "*")) return HeadRefusal{400, kBadHeaderText};
  }
  return std::nullopt;
}

}  // namespace

// One request from its complete head to its answer. Shared by the polling
// thread (through the connection) and the handler's thread.
struct Exchange {
  Server::Impl* server = nullptr;
  MHD_Connection* conn = nullptr;  // null once the connection ended
  RequestHead head;
  uint64_t limit = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool suspended = false;    // the connection waits for the handler
  bool head_passed = false;  // the library went on to read the body
  bool body_end = false;     // the whole body has been received
  bool reading = false;      // the handler has begun to read the body
  bool ended = false;        // the connection is gone
  bool cut = false;          // the server stops: the body gets no further
  bool slow = false;         // the body came in too slowly: it gets no further
  bool answered_raw = false; // answered before the body's end (see finish())
  int fd = -1;
  bool discarding = false;   // the handler is done; the rest is dropped
  uint64_t received = 0;     // body bytes handed to the handler
  uint64_t discarded = 0;
  std::string pending;
  size_t pending_pos = 0;
  std::optional<Answer> answer;
  std::atomic<bool> handler_done{false};
};

// What the watchdog knows of a connection.
struct Watched {
  int fd = -1;
  // kDrain: answered before its body ended; what still comes is dropped
  // for a moment before the connection is closed.
  enum class Phase { kHead, kBusy, kBody, kDrain } phase = Phase::kHead;
  std::weak_ptr<Exchange> exchange;
  Clock::time_point since;
  uint64_t body_bytes = 0;
  bool closing = false;
};

struct Server::Impl {
  Options options;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  std::mutex watch_mutex;
  std::condition_variable watch_cond;
  std::map<MHD_Connection*, Watched> watched;
  bool stopping = false;
  std::thread watchdog;

  mutable std::mutex run_mutex;
  std::condition_variable run_cond;
  bool closing_down = false;  // stop() began: no new handler starts
  // The listening socket once the daemon stopped accepting: the library's
  // threads may still look at it, so it is closed only after they ended.
  // Guarded by run_mutex.
  MHD_socket quiesced = MHD_INVALID_SOCKET;
  size_t handlers = 0;
  std::vector<std::shared_ptr<Exchange>> live;  // exchanges with a running handler

  // Handler threads, kept for later requests: a request takes an idle one
  // or starts one (starting a thread costs more than most requests); one
  // idle for kIdleThreadTime ends. At most one per open connection runs.
  std::mutex pool_mutex;
  std::condition_variable pool_cond;
  std::vector<std::shared_ptr<Exchange>> jobs;
  size_t idle_threads = 0;
  size_t threads = 0;
  bool pool_stop = false;

  void dispatch(std::shared_ptr<Exchange> ex) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    jobs.push_back(std::move(ex));
    if (idle_threads >= jobs.size()) {
      pool_cond.notify_one();
      return;
    }
    ++threads;
    std::thread([this] { pool_thread(); }).detach();
  }

  void pool_thread() {
    // An answer written here to a peer that left must not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lock(pool_mutex);
    for (;;) {
      if (jobs.empty()) {
        ++idle_threads;
        pool_cond.wait_for(lock, kIdleThreadTime, [&] { return !jobs.empty() || pool_stop; });
        --idle_threads;
      }
      if (jobs.empty()) break;
      std::shared_ptr<Exchange> ex = std::move(jobs.front());
      jobs.erase(jobs.begin());
      lock.unlock();
      run_handler(std::move(ex));
      lock.lock();
    }
    --threads;
    pool_cond.notify_all();  // the last thing this thread touches
  }

  // Ends the idle threads (after the last handler returned).
  void stop_pool() {
    std::unique_lock<std::mutex> lock(pool_mutex);
    pool_stop = true;
    pool_cond.notify_all();
    pool_cond.wait_for(lock, std::chrono::seconds(5), [&] { return threads == 0; });
  }

  // --- the watchdog ---------------------------------------------------------

  // Closes a connection from outside the library: its next read ends.
  static void cut(Watched& w) {
    if (w.closing) return;
    w.closing = true;
    ::shutdown(w.fd, SHUT_RDWR);
  }

  void watch_loop() {
    std::unique_lock<std::mutex> lock(watch_mutex);
    while (!stopping) {
      watch_cond.wait_for(lock, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      std::vector<std::shared_ptr<Exchange>> too_slow;
      for (auto& [conn, w] : watched) {
        if (w.phase == Watched::Phase::kHead && now - w.since > options.limits.head_timeout) cut(w);
        if (w.phase == Watched::Phase::kDrain && now - w.since > kDrainTime) cut(w);
        if (w.phase == Watched::Phase::kBody) {
          auto elapsed = now - w.since;
          if (elapsed <= options.limits.body_grace) continue;
          double seconds = std::chrono::duration<double>(elapsed).count();
          if (static_cast<double>(w.body_bytes) >= seconds * static_cast<double>(options.limits.min_body_rate)) continue;
          // The handler's read fails and it answers; without a handler
          // waiting, the connection is closed.
          std::shared_ptr<Exchange> ex = w.exchange.lock();
          if (ex && !ex->handler_done.load()) {
            too_slow.push_back(std::move(ex));
          } else {
            cut(w);
          }
        }
      }
      if (too_slow.empty()) continue;
      lock.unlock();
      for (auto& ex : too_slow) {
        std::lock_guard<std::mutex> hold(ex->mutex);
        ex->slow = true;
        ex->changed.notify_all();
      }
      too_slow.clear();
      lock.lock();
    }
  }

  void attach(MHD_Connection* conn, const std::shared_ptr<Exchange>& ex) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    auto it = watched.find(conn);
    if (it != watched.end()) it->second.exchange = ex;
  }

  void set_phase(MHD_Connection* conn, Watched::Phase phase, uint64_t body_bytes = 0) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    auto it = watched.find(conn);
    if (it == watched.end()) return;
    if (it->second.phase != phase) it->second.since = Clock::now();
    it->second.phase = phase;
    it->second.body_bytes = body_bytes;
  }

  void connection_started(MHD_Connection* conn) {
    Watched w;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      w.fd = info->connect_fd;
    }
    w.since = Clock::now();
    std::lock_guard<std::mutex> lock(watch_mutex);
    watched[conn] = w;
    const Limits& l = options.limits;
    size_t soft = l.max_connections > l.reserved_connections ? l.max_connections - l.reserved_connections : 1;
    size_t open = 0;
    Watched* oldest = nullptr;
    for (auto& [c, x] : watched) {
      if (x.closing) continue;
      ++open;
      if (c != conn && x.phase == Watched::Phase::kHead && (!oldest || x.since < oldest->since)) oldest = &x;
    }
    if (open > soft && oldest) cut(*oldest);
  }

  void connection_closed(MHD_Connection* conn) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watched.erase(conn);
  }

  // --- the handler's thread -------------------------------------------------

  void run_handler(std::shared_ptr<Exchange> ex);
  // Answers before the body's end (under the exchange's lock); false when
  // the answer must wait for the library (TLS, streamed answers).
  bool answer_now(Exchange& ex, MHD_Connection* conn);
  void finish(Exchange& ex, Answer answer);
  MHD_Result queue(Exchange& ex, MHD_Connection* conn);
  MHD_Result access(MHD_Connection* conn, const char* url, const char* method, const char* version,
                    const char* data, size_t* size, void** cls);
};

namespace {

class ExchangeBody : public Body {
 public:
  explicit ExchangeBody(Exchange& ex) : ex_(ex) {}

  void limit(uint64_t max_bytes) override { ex_.limit = max_bytes; }

  size_t read(char* data, size_t size) override {
    Exchange& ex = ex_;
    if (!ex.head.chunked && ex.head.content_length == 0) return 0;
    if (!ex.head.chunked && ex.head.content_length > ex.limit) {
      throw BodyError(BodyError::Kind::kTooLarge, "Request body is too large.");
    }
    std::unique_lock<std::mutex> lock(ex.mutex);
    ex.reading = true;
    for (;;) {
      if (ex.pending_pos < ex.pending.size()) {
        size_t n = std::min(size, ex.pending.size() - ex.pending_pos);
        std::memcpy(data, ex.pending.data() + ex.pending_pos, n);
        ex.pending_pos += n;
        if (ex.pending_pos == ex.pending.size()) {
          ex.pending.clear();
          ex.pending_pos = 0;
        }
        ex.received += n;
        if (ex.received > ex.limit) throw BodyError(BodyError::Kind::kTooLarge, "Request body is too large.");
        return n;
      }
      if (ex.body_end) return 0;
      if (ex.ended || ex.cut || ex.slow) throw BodyError(BodyError::Kind::kIncomplete, "Request body was incomplete.");
      if (ex.suspended) {
        ex.suspended = false;
        MHD_Connection* conn = ex.conn;
        lock.unlock();
        MHD_resume_connection(conn);
        lock.lock();
        continue;
      }
      ex.changed.wait(lock);
    }
  }

 private:
  Exchange& ex_;
};

}  // namespace

void Server::Impl::run_handler(std::shared_ptr<Exchange> ex) {
  Answer answer;
  try {
    ExchangeBody body(*ex);
    answer = handler(ex->head, body);
  } catch (const BodyError& e) {
    answer = options.refusal(e.kind() == BodyError::Kind::kTooLarge ? 413 : 400, e.what());
  } catch (const std::exception&) {
    answer = options.refusal(500, "Internal Server Error");
  }
  finish(*ex, std::move(answer));
  std::lock_guard<std::mutex> lock(run_mutex);
  std::erase(live, ex);
  --handlers;
  run_cond.notify_all();
}

namespace {

// Writes a buffered answer straight to the socket, with "Connection:
// close"; false when it could not be written whole.
bool write_raw_answer(int fd, const Answer& answer) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(answer.status));
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + (reason ? reason : "") + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    const std::string key = lower(name);
    if (key == "content-length" || key == "transfer-encoding" || key == "connection") continue;
    text += name + ": " + value + "\r\n";
  }
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += answer.body;
  std::string_view left = text;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), 0);
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

}  // namespace

bool Server::Impl::answer_now(Exchange& ex, MHD_Connection* conn) {
  // The library sends an answer only once the body has ended; a plain
  // connection is answered now (the library is only reading from it, and
  // the connection cannot close while the exchange's lock is held).
  if (!options.tls_cert_pem.empty() || ex.answer->stream || ex.fd < 0) return false;
  ex.answered_raw = true;
  if (write_raw_answer(ex.fd, *ex.answer)) ::shutdown(ex.fd, SHUT_WR);
  ex.answer.reset();
  set_phase(conn, Watched::Phase::kDrain);
  return true;
}

void Server::Impl::finish(Exchange& ex, Answer answer) {
  MHD_Connection* resume = nullptr;
  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    ex.handler_done = true;
    ex.answer = std::move(answer);
    if (ex.head_passed && !ex.body_end) {
      ex.discarding = true;
      if (!ex.ended && ex.conn) answer_now(ex, ex.conn);
    }
    if (ex.suspended && ex.conn) {
      ex.suspended = false;
      resume = ex.conn;
    }
  }
  if (resume) MHD_resume_connection(resume);
}

namespace {

struct StreamState {
  std::function<size_t(char*, size_t)> fill;
};

ssize_t stream_reader(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  try {
    size_t n = s->fill(buf, max);
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
  } catch (const std::exception&) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

MHD_Response* make_response(Answer& answer) {
  MHD_Response* r = nullptr;
  if (answer.stream) {
    auto* state = new StreamState{std::move(answer.stream)};
    uint64_t size = answer.stream_size < 0 ? MHD_SIZE_UNKNOWN : static_cast<uint64_t>(answer.stream_size);
    r = MHD_create_response_from_callback(size, 64 * 1024, &stream_reader, state,
                                          [](void* cls) { delete static_cast<StreamState*>(cls); });
    if (!r) delete state;
  } else {
    auto* body = new std::string(std::move(answer.body));
    r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (!r) delete body;
  }
  if (!r) return nullptr;
  for (const auto& [name, value] : answer.headers) {
    if (lower(name) == "content-length" || lower(name) == "transfer-encoding") continue;
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  return r;
}

}  // namespace

MHD_Result Server::Impl::queue(Exchange& ex, MHD_Connection* conn) {
  Answer answer = std::move(*ex.answer);
  ex.answer.reset();
  bool close = !options.keep_alive || ex.discarding || (!ex.head_passed && (ex.head.chunked || ex.head.content_length > 0));
  if (close) {
    std::erase_if(answer.headers, [](const auto& h) { return lower(h.first) == "connection"; });
    answer.headers.emplace_back("Connection", "close");
  }
  MHD_Response* r = make_response(answer);
  if (!r) return MHD_NO;
  MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(answer.status), r);
  MHD_destroy_response(r);
  return ok;
}

namespace {
// The request target as received, before decoding: set as the request's
// context when it holds a space or a control byte.
char bad_target_mark;
}  // namespace

MHD_Result Server::Impl::access(MHD_Connection* conn, const char* url, const char* method, const char* version,
                                const char* data, size_t* size, void** cls) {
  if (*cls == &bad_target_mark) {
    *cls = nullptr;
    set_phase(conn, Watched::Phase::kBusy);
    Exchange ex;
    ex.answer = options.refusal(400, kBadHeaderText);
    ex.discarding = true;
    return queue(ex, conn);
  }
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*cls);
  if (!holder) {
    auto ex = std::make_shared<Exchange>();
    ex->server = this;
    ex->conn = conn;
    ex->limit = options.limits.default_max_body_bytes;
    set_phase(conn, Watched::Phase::kBusy);
    std::optional<HeadRefusal> refusal = read_head(conn, url, method, version, options.limits, ex->head);
    if (refusal) {
      ex->answer = options.refusal(refusal->status, refusal->detail);
      ex->discarding = true;  // closes after the answer
      *cls = new std::shared_ptr<Exchange>(ex);
      return queue(*ex, conn);
    }
    *cls = new std::shared_ptr<Exchange>(ex);
    {
      std::lock_guard<std::mutex> lock(run_mutex);
      if (closing_down) {
        ex->answer = options.refusal(503, "The service is stopping.");
        ex->discarding = true;
        return queue(*ex, conn);
      }
      ++handlers;
      live.push_back(ex);
    }
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      ex->fd = info->connect_fd;
    }
    attach(conn, ex);
    std::lock_guard<std::mutex> lock(ex->mutex);
    ex->suspended = true;
    MHD_suspend_connection(conn);
    dispatch(ex);
    return MHD_YES;
  }
  Exchange& ex = **holder;
  std::unique_lock<std::mutex> lock(ex.mutex);
  if (ex.ended) return MHD_NO;
  // The library may go on calling within the pass that suspended the
  // connection; it calls again after the resume, which is when the call
  // is taken.
  if (ex.suspended) return MHD_YES;
  if (*size > 0) {
    const size_t offered = *size;
    if (ex.discarding || ex.answer) {
      ex.discarding = true;
      ex.discarded += offered;
      *size = 0;
      if (!ex.answered_raw) set_phase(conn, Watched::Phase::kBody, ex.received + ex.discarded + ex.pending.size());
      return ex.discarded > options.limits.max_discard_bytes ? MHD_NO : MHD_YES;
    }
    size_t room = kBodyBufferBytes > ex.pending.size() ? kBodyBufferBytes - ex.pending.size() : 0;
    size_t take = std::min(room, offered);
    ex.pending.append(data, take);
    *size = offered - take;
    set_phase(conn, Watched::Phase::kBody, ex.received + ex.pending.size() - ex.pending_pos);
    ex.changed.notify_all();
    ex.suspended = true;
    MHD_suspend_connection(conn);
    return MHD_YES;
  }
  if (!ex.head_passed) {
    // Called again for the head after a resume: answered, or the handler
    // wants the body. Answered without reading the body: the answer goes
    // out now, and the body, which a peer may be sending before it reads,
    // is dropped as it comes (see answer_now()). Without a body the answer
    // waits for the library's end-of-request call, so the connection may
    // stay open.
    if (ex.answer && (ex.head.chunked || ex.head.content_length > 0)) {
      ex.head_passed = true;
      ex.discarding = true;
      if (!answer_now(ex, conn)) set_phase(conn, Watched::Phase::kBody, 0);
      return MHD_YES;
    }
    ex.head_passed = true;
    set_phase(conn, Watched::Phase::kBody, 0);
    return MHD_YES;
  }
  // The whole body is in.
  if (ex.answered_raw) return MHD_NO;
  ex.body_end = true;
  set_phase(conn, Watched::Phase::kBusy);
  ex.changed.notify_all();
  if (ex.answer) return queue(ex, conn);
  if (!ex.suspended) {
    ex.suspended = true;
    MHD_suspend_connection(conn);
  }
  return MHD_YES;
}

namespace {

MHD_Result access_cb(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* version,
                     const char* data, size_t* size, void** con_cls) {
  return static_cast<Server::Impl*>(cls)->access(conn, url, method, version, data, size, con_cls);
}

void* target_cb(void*, const char* uri, MHD_Connection*) {
  for (const char* p = uri; p && *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7f) return &bad_target_mark;
  }
  return nullptr;
}

void completed_cb(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Server::Impl*>(cls);
  auto* holder = *con_cls == &bad_target_mark ? nullptr : static_cast<std::shared_ptr<Exchange>*>(*con_cls);
  *con_cls = nullptr;
  if (holder) {
    Exchange& ex = **holder;
    {
      std::lock_guard<std::mutex> lock(ex.mutex);
      ex.ended = true;
      ex.conn = nullptr;
      ex.changed.notify_all();
    }
    delete holder;
  }
  impl->set_phase(conn, Watched::Phase::kHead);
}

void notify_cb(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->connection_started(conn);
  } else {
    impl->connection_closed(conn);
  }
}

}  // namespace

size_t connection_cap(size_t wanted) {
  rlimit rl{};
  size_t budget = wanted;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    budget = std::min(budget, static_cast<size_t>(rl.rlim_cur / 2));
  }
  return std::max<size_t>(budget, 32);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Handlers still running use the server's state: it is left to them (the
  // process is ending).
  if (impl_ && !stop(std::chrono::milliseconds(0))) (void)impl_.release();
}

std::unique_ptr<Server> Server::start(Options options, Handler handler, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  const Options& o = impl->options;
  const std::string where = o.host + ":" + std::to_string(o.port);

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  if (::inet_pton(AF_INET, o.host.c_str(), &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(o.port));
    addr_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, o.host.c_str(), &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(o.port));
    family = AF_INET6;
    addr_len = sizeof(sockaddr_in6);
  } else {
    error = "Cannot listen on " + where + ": not a numeric address.";
    return nullptr;
  }
  // Bound here, so a port in use is reported as such (the library would
  // only say that it could not start).
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (fd < 0) {
    error = "Cannot listen on " + where + ": " + std::strerror(errno) + ".";
    return nullptr;
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    error = err == EADDRINUSE ? "Cannot listen on " + where + ": the address is already in use (is another copy running?)."
                              : "Cannot listen on " + where + ": " + std::strerror(err) + ".";
    return nullptr;
  }
  const Limits& l = o.limits;
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (!o.tls_cert_pem.empty() && !o.tls_key_pem.empty()) flags |= MHD_USE_TLS;
  const unsigned idle_seconds = static_cast<unsigned>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(l.idle_timeout).count()));
  // The head lives in the connection's memory, with room for the answer's
  // head and the body's buffer.
  const size_t memory = l.max_head_bytes + 32 * 1024;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(l.max_connections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle_seconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(memory), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, 2, nullptr},
      // Hosts are the program's to check (with its own answer); targets
      // are checked as received (target_cb).
      {MHD_OPTION_STRICT_FOR_CLIENT, 0, nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&target_cb), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed_cb), impl.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&notify_cb), impl.get()},
  };
  if (flags & MHD_USE_TLS) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(o.tls_cert_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(o.tls_key_pem.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &access_cb, impl.get(), MHD_OPTION_ARRAY,
                                  items.data(), MHD_OPTION_END);
  if (!impl->daemon) {
    ::close(fd);
    error = "Cannot serve on " + where + ": the HTTP server did not start.";
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  impl->watchdog = std::thread([p = impl.get()] { p->watch_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

size_t Server::running() const {
  std::lock_guard<std::mutex> lock(impl_->run_mutex);
  return impl_->handlers;
}

void Server::stop_accepting() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Exchange>> live;
  {
    std::lock_guard<std::mutex> lock(s.run_mutex);
    if (!s.daemon || s.closing_down) return;
    s.closing_down = true;
    live = s.live;
  }
  // No new connections from here on.
  const MHD_socket quiesced = MHD_quiesce_daemon(s.daemon);
  // Refuses connections from now on; the descriptor itself stays open (and
  // its number taken) until the library's threads have ended.
  if (quiesced != MHD_INVALID_SOCKET) ::shutdown(quiesced, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(s.run_mutex);
    s.quiesced = quiesced;
  }
  // Requests being answered may finish; those waiting for their body get
  // no more of it.
  for (auto& ex : live) {
    std::lock_guard<std::mutex> lock(ex->mutex);
    ex->cut = true;
    ex->changed.notify_all();
  }
}

bool Server::stop(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (!s.daemon) {
    std::lock_guard<std::mutex> lock(s.run_mutex);
    return s.handlers == 0;
  }
  stop_accepting();
  bool done;
  {
    std::unique_lock<std::mutex> lock(s.run_mutex);
    s.run_cond.wait_for(lock, grace, [&] { return s.handlers == 0; });
    done = s.handlers == 0;
  }
  if (!done) return false;  // the daemon keeps the connections of handlers still running
  // A connection resumed just now is taken back by the polling thread
  // shortly; the library must not be stopped before.
  for (int i = 0; i < 200; ++i) {
    bool suspended = false;
    {
      std::lock_guard<std::mutex> lock(s.watch_mutex);
      for (const auto& [conn, w] : s.watched) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_SUSPENDED);
        if (info && info->suspended == MHD_YES) suspended = true;
      }
    }
    if (!suspended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(s.watch_mutex);
    s.stopping = true;
  }
  s.watch_cond.notify_all();
  if (s.watchdog.joinable()) s.watchdog.join();
  s.stop_pool();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  std::lock_guard<std::mutex> lock(s.run_mutex);
  if (s.quiesced != MHD_INVALID_SOCKET) ::close(s.quiesced);
  s.quiesced = MHD_INVALID_SOCKET;
  return true;
}

}  // namespace lumora::httpd
