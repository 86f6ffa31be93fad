/*
 * Keeps one device's pairing with the broker and its expiring session token, and sends the drive,
 * catalog, settings and command requests made under them. Public calls check the owner or the
 * enabled flag, then pass through request_with_body, which refreshes the session when due and
 * retries once after a session error, and exchange, which does one round trip and interprets the
 * answer. Errors travel as BrokerRequestError until attempt turns them into a false return. Shared
 * state is guarded by mu_, which is released before network and store calls. Each reload or
 * revocation raises epoch_, so work begun under an earlier pairing can be recognised as stale.
 */
#include "agent/cloud/broker_sync.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>

#include "agent/catalog/document.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/broker_http.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {
namespace {

// Shared by the refresh and the probe; request_with_body compares against it to skip the preflight
// refresh, which would itself request this path.
constexpr const char* kSessionPath = "/api/device/session";
// Margin under which a session is not sent at all.
constexpr double kSessionUseMarginSeconds = 15;
// Both waits count from the moment the probe ends, so a failed probe is repeated three times
// sooner than a successful one.
constexpr double kProbeAfterSuccessSeconds = 45;
constexpr double kProbeAfterFailureSeconds = 15;
constexpr long kSessionRefreshTimeoutSeconds = 8;
constexpr long kProbeTimeoutSeconds = 6;
// Used as it stands, while the other three timeouts are capped by
// BROKER_SYNC_REQUEST_TIMEOUT_SECONDS.
constexpr long kClaimTimeoutSeconds = 12;
constexpr long kCompleteTimeoutSeconds = 18;
constexpr size_t kCompleteMessageMaxChars = 500;

// Matched as substrings of lower-cased error text, so entries must be lower case. A match unpairs
// the device, so an entry must not also fit errors that a new session would cure.
const char* const kRevocationMarkers[] = {
    "no longer paired", "device is no longer paired", "device token is invalid",
    "device registration is invalid", "device installation id does not match this pairing"};
// A match costs one forced refresh and one resend. These too must be lower case.
const char* const kSessionRetryMarkers[] = {"device session token is required",
                                            "device session token is invalid", "expired"};

template <size_t N>
bool contains_marker(const std::string& lowered, const char* const (&markers)[N]) {
  for (const char* m : markers) {
    if (lowered.find(m) != std::string::npos) return true;
  }
  return false;
}

// For intervals and due times, which must not jump when the system time is set; session expiry is
// compared with wall_seconds instead.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Fills in only the clocks the caller left empty, so a single one can be replaced and later calls
// need no check for an empty function.
BrokerClocks complete_clocks(BrokerClocks clocks) {
  BrokerClocks sys = system_broker_clocks();
  if (!clocks.monotonic) clocks.monotonic = sys.monotonic;
  if (!clocks.wall) clocks.wall = sys.wall;
  if (!clocks.uniform) clocks.uniform = sys.uniform;
  return clocks;
}

std::string iso_from_seconds(double seconds) {
  // The cast cuts toward zero, so half a unit is added away from zero to round to the nearest
  // microsecond: 1.7 becomes 2.2 and then 2, and -1.7 becomes -2.2 and then -2.
  return format_iso_micros(static_cast<int64_t>(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5)));
}

Json object_or_empty(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_object() ? *it : Json::object();
}
// For an answer that is no longer needed: the nested object is moved out instead of copied.
Json object_or_empty(Json&& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_object() ? std::move(*it) : Json::object();
}

// A request body as the broker reads it: compact, non-ASCII as itself.
std::string json_text(const Json& value) {
  // With the replace handler, invalid UTF-8 in a value is substituted; the default handler would
  // throw and lose the whole request.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Computes the exact size up front but produces the body piece by piece, so the Base64 text of a
// large catalog is never held whole in memory.
StreamedBody broker_publish_catalog_stream(const Json& record, const CatalogPayload& catalog) {
  const Json head = catalog.summary();
  Json drive_info = object_or_empty(head, "drive");
  std::string updated_at = text_field(head, "updatedAt");
  std::string codec = text_field(head, "codec");
  // Missing summary values get defaults, so every key is present. usedPercentage keeps its own
  // JSON type, unlike the two byte counts, and null counts as 0.
  Json meta = Json{
      {"updatedAt", updated_at.empty() ? now_iso() : updated_at},
      {"codec", codec.empty() ? "Unknown" : codec},
      {"projectTotalBytes", to_int(head.value("projectTotalBytes", Json(0)), 0)},
      {"freeBytes", to_int(drive_info.value("freeBytes", Json(0)), 0)},
      {"usedPercentage", drive_info.contains("usedPercentage") && !drive_info["usedPercentage"].is_null()
                             ? drive_info["usedPercentage"]
                             : Json(0)}};
  // The reader shares ownership of these bytes and of both text parts, so it does not refer back
  // to the catalog or the record.
  std::shared_ptr<const std::string> gz = catalog.compressed_bytes();
  // Base64 text needs no escaping; it is encoded a slice at a time.
  auto head_text = std::make_shared<const std::string>("{\"drive\":" + json_text(record) +
                                                       ",\"catalogGzipBase64\":\"");
  auto tail_text = std::make_shared<const std::string>("\",\"catalogMeta\":" + json_text(meta) + "}");
  StreamedBody body;
  // Base64 gives four characters for every three bytes begun, padding included: 10 bytes give 4 *
  // (12 / 3) = 16. The sum must equal what the pieces below add up to.
  body.size = head_text->size() + 4 * ((gz->size() + 2) / 3) + tail_text->size();
  // Each opening gets its own step counter, so the body can be read again from the start when a
  // request is sent a second time.
  body.open = [gz, head_text, tail_text] {
    // 49152 bytes encode to 65536 characters without padding. A slice size not divisible by three
    // would put padding in the middle of the text.
    constexpr size_t kSlice = 3 * 16384;  // whole groups of three bytes
    auto step = std::make_shared<size_t>(0);
    return piece_reader([gz, head_text, tail_text, step](std::string& piece) {
      // Rounded up: 100000 bytes make 3 slices, so step 0 is the head, 1 to 3 are data (the last
      // has 1696 bytes), 4 is the tail and 5 ends the stream. With no bytes the tail follows the
      // head directly.
      const size_t slices = (gz->size() + kSlice - 1) / kSlice;
      const size_t i = (*step)++;
      if (i == 0) {
        piece = *head_text;
      } else if (i <= slices) {
        piece = base64_encode(std::string_view(*gz).substr((i - 1) * kSlice, kSlice));
      } else if (i == slices + 1) {
        piece = *tail_text;
      } else {
        return false;
      }
      return true;
    });
  };
  return body;
}

// Puts the catalog's JSON under a single key by framing its stream, without building a document
// around it.
StreamedBody broker_touch_scan_stream(const CatalogPayload& catalog) {
  return framed_stream("{\"catalog\":", catalog.compact_json_stream(), "}");
}

// Drains the same stream that publish_catalog sends, so both forms have the same text apart from a
// defaulted updatedAt.
std::string broker_publish_catalog_body(const Json& record, const CatalogPayload& catalog) {
  return drain(broker_publish_catalog_stream(record, catalog));
}

std::string broker_touch_scan_body(const CatalogPayload& catalog) {
  return drain(broker_touch_scan_stream(catalog));
}

BrokerClocks system_broker_clocks() {
  // Copies of the returned clocks share this one generator, so it carries its own mutex: the mu_
  // of one BrokerSync would not protect it from another.
  auto rng = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
  rng->second.seed(std::random_device{}());
  return BrokerClocks{steady_seconds, wall_seconds, [rng](double lo, double hi) {
                        // The distribution requires lo <= hi, so an empty or reversed range yields
                        // lo.
                        if (hi <= lo) return lo;
                        std::lock_guard<std::mutex> hold(rng->first);
                        return std::uniform_real_distribution<double>(lo, hi)(rng->second);
                      }};
}

// An empty sender is replaced by the standard one, and clocks are completed before use. The stored
// pairing is loaded at once, so a new object may already be enabled.
BrokerSync::BrokerSync(const Settings& settings, CredentialStore store, HttpSender sender,
                       BrokerClocks clocks)
    : settings_(settings),
      store_(std::move(store)),
      sender_(sender ? std::move(sender) : make_http_sender()),
      clocks_(complete_clocks(std::move(clocks))) {
  reload();
}

// The getters here each copy one field under mu_. Two calls in a row can straddle a reload, so
// code that needs matching values must read them under a single lock.
bool BrokerSync::enabled() const {
  std::lock_guard<std::mutex> hold(mu_);
  return enabled_;
}
bool BrokerSync::revoked() const {
  std::lock_guard<std::mutex> hold(mu_);
  return revoked_;
}
std::string BrokerSync::owner_uid() const {
  std::lock_guard<std::mutex> hold(mu_);
  return owner_uid_;
}
std::string BrokerSync::agent_id() const {
  std::lock_guard<std::mutex> hold(mu_);
  return agent_id_;
}
std::string BrokerSync::agent_instance_id() const {
  std::lock_guard<std::mutex> hold(mu_);
  return agent_instance_id_;
}
std::string BrokerSync::base_url() const {
  std::lock_guard<std::mutex> hold(mu_);
  return base_url_;
}
bool BrokerSync::has_device_session_token() const {
  std::lock_guard<std::mutex> hold(mu_);
  return !device_session_token_.empty();
}
double BrokerSync::device_session_expires_at() const {
  std::lock_guard<std::mutex> hold(mu_);
  return device_session_expires_at_;
}
std::string BrokerSync::last_error() const {
  std::lock_guard<std::mutex> hold(mu_);
  return last_error_;
}
double BrokerSync::next_session_refresh_at() const {
  std::lock_guard<std::mutex> hold(mu_);
  return next_session_refresh_at_;
}
double BrokerSync::next_pairing_probe_at() const {
  std::lock_guard<std::mutex> hold(mu_);
  return next_pairing_probe_at_;
}
int BrokerSync::session_refresh_error_streak() const {
  std::lock_guard<std::mutex> hold(mu_);
  return session_refresh_error_streak_;
}

// Replaces the whole pairing state with what the store holds. The store is read before mu_ is
// taken, so slow storage does not block other threads.
void BrokerSync::reload() {
  uint64_t generation = 0;
  Json stored = store_.read_persisted_broker_auth(&generation);
  std::string stored_url = text_field(stored, "brokerBaseUrl");
  std::string url = normalize_base_url(stored_url.empty() ? settings_.PAIRING_BROKER_BASE_URL : stored_url);
  std::string instance = normalize_agent_instance_id(text_field(stored, "agentInstanceId"));
  std::lock_guard<std::mutex> hold(mu_);
  // Marks every request still out as belonging to an earlier pairing; its late answer can then
  // neither set last_error_ nor revoke this one.
  ++epoch_;
  // Handed back to the store on later writes and clears, so that they touch only the pairing read
  // here.
  stored_generation_ = generation;
  owner_uid_ = text_field(stored, "ownerUid");
  agent_id_ = text_field(stored, "agentId");
  if (agent_id_.empty()) agent_id_ = settings_.LOCAL_AGENT_ID;
  agent_instance_id_ = instance.empty() ? settings_.LOCAL_AGENT_INSTANCE_ID : instance;
  base_url_ = url;
  device_token_ = text_field(stored, "deviceToken");
  device_session_token_ = text_field(stored, "deviceSessionToken");
  device_session_expires_at_ = parse_iso_timestamp(text_field(stored, "deviceSessionExpiresAt"));
  // The session token is not required, because the device token is enough to fetch one.
  enabled_ = !owner_uid_.empty() && !agent_id_.empty() && !base_url_.empty() && !device_token_.empty();
  revoked_ = false;
  // Zero makes the probe and the refresh due at once.
  next_pairing_probe_at_ = 0;
  next_session_refresh_at_ = 0;
  last_session_refresh_attempt_at_ = 0;
  session_refresh_error_streak_ = 0;
}

// Revokes whichever pairing is current. If a reload slips in before the second lock, the epoch no
// longer matches and nothing happens.
void BrokerSync::_mark_revoked(const std::string& detail) {
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> hold(mu_);
    epoch = epoch_;
  }
  mark_revoked_of(detail, epoch);
}

// Forgets the pairing in memory and then in the store. Returns false, changing nothing, if the
// epoch is stale.
bool BrokerSync::mark_revoked_of(const std::string& detail, uint64_t epoch) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (epoch != epoch_) return false;
    // When several requests are refused at the same time, only the first one passes the check
    // above; the rest find the epoch raised.
    ++epoch_;
    generation = stored_generation_;
    last_error_ = detail;
    revoked_ = true;
    enabled_ = false;
    owner_uid_.clear();
    base_url_.clear();
    device_token_.clear();
    device_session_token_.clear();
    // The ids fall back to the local ones, the same state that reload reaches when the store
    // supplies neither.
    agent_id_ = settings_.LOCAL_AGENT_ID;
    agent_instance_id_ = settings_.LOCAL_AGENT_INSTANCE_ID;
    device_session_expires_at_ = 0;
    next_pairing_probe_at_ = 0;
    next_session_refresh_at_ = 0;
    last_session_refresh_attempt_at_ = 0;
    session_refresh_error_streak_ = 0;
  }
  // A pairing stored since (the agent paired again meanwhile) stays.
  store_.clear_persisted_broker_auth_of(generation);
  return true;
}

// The caller must hold mu_. The comparison is strict: with a margin of 15 at wall time 1000, an
// expiry of 1015 is no longer valid but 1016 is.
bool BrokerSync::session_valid_locked(double margin) const {
  return !device_session_token_.empty() && device_session_expires_at_ > 0 &&
         device_session_expires_at_ > clocks_.wall() + margin;
}

bool BrokerSync::_session_is_valid(double min_remaining_seconds) const {
  std::lock_guard<std::mutex> hold(mu_);
  return session_valid_locked(min_remaining_seconds);
}

double BrokerSync::_session_seconds_remaining() const {
  std::lock_guard<std::mutex> hold(mu_);
  // -1 stands for no known expiry, but an expired session also gives a negative number, so test
  // the sign and not the value.
  if (device_session_expires_at_ <= 0) return -1;
  return device_session_expires_at_ - clocks_.wall();
}

// The caller must hold mu_. A session in its last 15 seconds could expire on the way, so the
// device token is used instead.
std::string BrokerSync::authorization_locked(bool use_session) const {
  if (use_session && session_valid_locked(kSessionUseMarginSeconds)) {
    return "DeviceSession " + device_session_token_;
  }
  return "Device " + device_token_;
}

std::string BrokerSync::_authorization_header(bool use_session) const {
  std::lock_guard<std::mutex> hold(mu_);
  return authorization_locked(use_session);
}

void BrokerSync::_persist_auth_state() {
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> hold(mu_);
    epoch = epoch_;
  }
  persist_auth_state_of(epoch);
}

// Copies the state under the lock and writes it after release. Does nothing if the pairing is
// disabled or the epoch is stale; exceptions from the store reach the caller.
void BrokerSync::persist_auth_state_of(uint64_t epoch) {
  Json pairing;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!enabled_ || epoch != epoch_) return;
    generation = stored_generation_;
    pairing = Json{{"ownerUid", owner_uid_},
                   {"agentId", agent_id_.empty() ? settings_.LOCAL_AGENT_ID : agent_id_},
                   {"agentInstanceId", agent_instance_id_.empty() ? settings_.LOCAL_AGENT_INSTANCE_ID
                                                                  : agent_instance_id_},
                   {"brokerBaseUrl", base_url_},
                   {"deviceToken", device_token_},
                   {"deviceSessionToken", device_session_token_},
                   {"deviceSessionExpiresAt", device_session_expires_at_ > 0
                                                  ? iso_from_seconds(device_session_expires_at_)
                                                  : std::string()}};
  }
  // The generation lets the store refuse the write if another pairing was saved in the meantime,
  // which would otherwise be overwritten with old credentials.
  if (!store_.write_persisted_broker_session(pairing, generation)) {
    log_info("Broker session not saved: the stored pairing changed meanwhile.");
  }
}

// The caller must hold mu_. Sets the next refresh time after a failure, with delays taken from the
// backoff table.
void BrokerSync::apply_refresh_backoff_locked(double now) {
  constexpr int kSteps = static_cast<int>(std::size(kBrokerErrorBackoffSeconds));
  // Capped at the table length, so the index below stays in range and the last delay repeats for
  // as long as failures go on.
  session_refresh_error_streak_ = std::min(session_refresh_error_streak_ + 1, kSteps);
  double base = kBrokerErrorBackoffSeconds[session_refresh_error_streak_ - 1];
  // Up to a fifth of the base, but at least a one-second range: a base of 30 adds 0 to 6 seconds,
  // a base of 2 adds 0 to 1. This keeps agents from retrying in step.
  double jitter = clocks_.uniform(0, std::max(1.0, base / 5));
  next_session_refresh_at_ = now + std::max(settings_.BROKER_POLL_MIN_SECONDS, base + jitter);
}

// Fetches a new session token unless it is not yet due. Forcing skips the due time and the
// validity check but not the cooldown. A failed request is rethrown after the backoff is set; an
// unusable answer sets the backoff and returns normally, so callers must check validity
// themselves.
void BrokerSync::_refresh_device_session(bool force, const std::string& reason) {
  std::string label = trim(reason);
  if (label.empty()) label = force ? "forced" : "scheduled";
  std::string authorization;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!enabled_ || revoked_) return;
    epoch = epoch_;
    double now = clocks_.monotonic();
    if (!force && now < next_session_refresh_at_) return;
    const double threshold = settings_.BROKER_SESSION_REFRESH_THRESHOLD_SECONDS;
    const double idle_min = settings_.BROKER_IDLE_POLL_MIN_SECONDS;
    const double idle_max = settings_.BROKER_IDLE_POLL_MAX_SECONDS;
    if (!force && session_valid_locked(threshold)) {
      session_refresh_error_streak_ = 0;
      // Aims to look again before the threshold is reached. With a threshold of 300, an idle range
      // of 20 to 60 and 330 seconds left, remaining is 30 and the next look comes in 20 to 30
      // seconds.
      double remaining = std::max(0.0, device_session_expires_at_ - clocks_.wall() - threshold);
      // The inner max keeps the upper bound from falling below the lower one, for which std::clamp
      // is undefined.
      double ceiling = std::clamp(remaining, idle_min, std::max(idle_min, idle_max));
      next_session_refresh_at_ = now + clocks_.uniform(idle_min, ceiling);
      return;
    }
    double gap = force ? settings_.BROKER_SESSION_FORCE_REFRESH_COOLDOWN_SECONDS
                       : settings_.BROKER_SESSION_REFRESH_MIN_INTERVAL_SECONDS;
    // Zero means no attempt yet. Otherwise even a forced call waits: after an attempt at 100 with
    // a gap of 10, a call at 104 sends nothing and moves the due time to 110.
    if (last_session_refresh_attempt_at_ > 0 && now - last_session_refresh_attempt_at_ < gap) {
      next_session_refresh_at_ = last_session_refresh_attempt_at_ + gap;
      return;
    }
    // A forced refresh follows a refused session, so it must identify itself with the device
    // token.
    authorization = force ? "Device " + device_token_ : authorization_locked(true);
    // Set before sending, so other threads run into the gap above while this request is out.
    last_session_refresh_attempt_at_ = now;
  }

  std::optional<Json> answer;
  try {
    // Bypasses request_with_body so that exactly the authorization chosen above is sent.
    answer = _request_json_with_authorization(
        "GET", kSessionPath, authorization, std::nullopt, false,
        std::min<long>(kSessionRefreshTimeoutSeconds, settings_.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS));
  } catch (const BrokerRequestError&) {
    int streak;
    double next_in;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // A revocation found by this very request also raises the epoch, so it leaves here without
      // scheduling another refresh.
      if (epoch != epoch_) throw;  // the pairing it was for is gone
      double now = clocks_.monotonic();
      apply_refresh_backoff_locked(now);
      streak = session_refresh_error_streak_;
      next_in = std::max(0.0, next_session_refresh_at_ - now);
    }
    log_info(strfmt("Broker session refresh failed (reason=%s, streak=%d, nextIn=%.1fs).",
                    label.c_str(), streak, next_in));
    throw;
  }

  // A missing key reads as null here and is caught by the next check, as is the empty object that
  // exchange returns for an empty body.
  Json session = answer ? (*answer)["session"] : Json();
  if (!session.is_object()) {
    std::lock_guard<std::mutex> hold(mu_);
    if (epoch == epoch_) apply_refresh_backoff_locked(clocks_.monotonic());
    return;
  }
  std::string token = text_field(session, "token");
  double expires_at = parse_iso_timestamp(text_field(session, "expiresAt"));
  // A token without an expiry would never count as valid in session_valid_locked, so it is treated
  // as a failure rather than stored.
  if (token.empty() || expires_at <= 0) {
    int streak;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (epoch != epoch_) return;
      apply_refresh_backoff_locked(clocks_.monotonic());
      streak = session_refresh_error_streak_;
    }
    log_info(strfmt("Broker session refresh returned invalid payload (reason=%s, streak=%d).",
                    label.c_str(), streak));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    // A revocation or reload (a new pairing) while the request was out wins
    // over its answer: the session belongs to the earlier device.
    if (epoch != epoch_ || !enabled_ || revoked_) {
      log_info(strfmt("Broker session answer for an earlier pairing discarded (reason=%s).",
                      label.c_str()));
      return;
    }
    // Token and expiry change under one lock, so no request pairs the new token with the old
    // expiry.
    device_session_token_ = token;
    device_session_expires_at_ = expires_at;
  }
  // The new session already works from memory, so a failed save is logged and does not fail the
  // refresh.
  try {
    persist_auth_state_of(epoch);
  } catch (const std::exception& e) {
    log_error_details("Failed saving broker session state.", e);
  }
  double remaining;
  {
    std::lock_guard<std::mutex> hold(mu_);
    session_refresh_error_streak_ = 0;
    // This schedules the next look, not the next fetch: a session still valid beyond the threshold
    // is then merely rescheduled. The random spread keeps agents from calling together.
    next_session_refresh_at_ =
        clocks_.monotonic() + clocks_.uniform(settings_.BROKER_IDLE_POLL_MIN_SECONDS,
                                              settings_.BROKER_IDLE_POLL_MAX_SECONDS);
    remaining = std::max(0.0, device_session_expires_at_ - clocks_.wall());
  }
  log_info(strfmt("Broker session refreshed (reason=%s, expiresIn=%.0fs).", label.c_str(), remaining));
}

// Success passes an empty text, which clears the last error. Results of an earlier pairing are
// dropped.
void BrokerSync::note_result(const std::string& text, uint64_t epoch) {
  std::lock_guard<std::mutex> hold(mu_);
  if (epoch == epoch_) last_error_ = text;
}

// Always throws, so code after a call to it in exchange may rely on the failed condition not
// holding.
void BrokerSync::fail(const std::string& text, uint64_t epoch) {
  note_result(text, epoch);
  throw BrokerRequestError(text);
}

// Sends once with the caller's authorization, with neither preflight refresh nor retry, which lets
// _refresh_device_session use it without recursion.
std::optional<Json> BrokerSync::_request_json_with_authorization(
    const std::string& method, const std::string& path, const std::string& authorization,
    const std::optional<Json>& payload, bool allow_not_found, std::optional<long> timeout) {
  std::optional<std::string> body;
  if (payload) body = json_text(*payload);
  return exchange(method, path, authorization, body, allow_not_found, timeout);
}

// Returns nullopt only for a 404 that the caller allowed; otherwise it returns a JSON object or
// throws BrokerRequestError. Callers that do not allow 404 may therefore dereference the result
// unchecked. A streamed body takes precedence over a text body.
std::optional<Json> BrokerSync::exchange(const std::string& method, const std::string& path,
                                         const std::string& authorization,
                                         std::optional<std::string>& body, bool allow_not_found,
                                         std::optional<long> timeout, const StreamedBody* streamed) {
  HttpRequest request;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Read under the same lock as the base URL and instance id, so results are later credited to
    // the pairing whose address was used.
    epoch = epoch_;
    // A revocation (for example by this request's own preflight refresh)
    // keeps its text: it is what the operator has to act on.
    if (revoked_) throw BrokerRequestError(last_error_);
    if (!enabled_) {
      last_error_ = kBrokerNotConfiguredText;
      throw BrokerRequestError(kBrokerNotConfiguredText);
    }
    request.url = base_url_ + path;
    request.headers = {
        {"Authorization", authorization},
        {"User-Agent", "catalog-agent/" + settings_.CATALOG_AGENT_VERSION},
        {"X-Agent-Version", settings_.CATALOG_AGENT_VERSION},
        {"X-Agent-Instance-Id",
         agent_instance_id_.empty() ? settings_.LOCAL_AGENT_INSTANCE_ID : agent_instance_id_}};
  }
  request.method = method;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& ch : request.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (streamed) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.streamed_body = *streamed;
  } else if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Moved to avoid copying a large text; the guard below returns it.
    request.body = std::move(body);
  }
  // Hands the body back however the exchange ends, for the next attempt.
  struct GiveBack {
    HttpRequest& request;
    std::optional<std::string>& body;
    // Runs on exceptions too. The guard is declared after request and so destroyed before it,
    // while the body still exists. Streamed requests leave request.body empty and have nothing to
    // return.
    ~GiveBack() {
      if (request.body) body = std::move(request.body);
    }
  } give_back{request, body};

  HttpResponse answer;
  try {
    answer = sender_(request, timeout.value_or(settings_.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS));
  } catch (const TransportError& e) {
    // This call throws, so the more general text below is used only for other transport failures.
    if (e.kind == TransportFailure::Timeout) fail("Timed out contacting broker sync endpoint.", epoch);
    fail(std::string("Could not reach broker sync endpoint: ") + e.what(), epoch);
  }

  // A redirect counts as a configuration error, and the target is added to the message to help
  // correct the base URL.
  if (answer.is_redirect()) {
    std::string text = strfmt(
        "Broker endpoint redirected the request (%ld). Verify brokerBaseUrl uses HTTPS and points to "
        "Cloud Run broker.",
        answer.status);
    std::string location = answer.header("Location");
    if (!location.empty()) text += " Location: " + location;
    fail(text, epoch);
  }
  // Must come before the general error check. An allowed 404 is a normal answer, so it clears the
  // last error.
  if (answer.status == 404 && allow_not_found) {
    note_result("", epoch);
    return std::nullopt;
  }
  if (answer.is_error()) {
    std::string detail =
        _extract_http_error_detail(answer, strfmt("Broker request failed (%ld).", answer.status));
    // Status and text must both match. A 401 with "Device token is invalid" revokes the pairing,
    // while "Device session token is invalid" matches no revocation marker and goes on to fail,
    // where request_with_body can retry it.
    if ((answer.status == 401 || answer.status == 403) &&
        contains_marker(ascii_lower(detail), kRevocationMarkers)) {
      // Only the pairing the request was sent for is revoked: a device
      // retired by a re-pairing since must not take the new pairing along.
      if (mark_revoked_of(kBrokerRevokedText, epoch) || revoked()) {
        // Also reached when another request was refused first: that one raised the epoch, so
        // mark_revoked_of returns false, but revoked() is true.
        throw BrokerRequestError(kBrokerRevokedText);
      }
      // A newer pairing is active by now, so the caller gets the error but last_error_ stays
      // untouched.
      throw BrokerRequestError(detail);
    }
    fail(detail, epoch);
  }
  // Some successful answers carry no body; they count as an empty object instead of failing the
  // JSON parse.
  if (answer.body.empty()) {
    note_result("", epoch);
    return Json::object();
  }
  std::optional<Json> parsed = parse_json_body(answer.body);
  if (!parsed) fail("Broker response was not valid JSON.", epoch);
  if (!parsed->is_object()) fail("Broker response was not an object.", epoch);
  note_result("", epoch);
  return parsed;
}

std::optional<Json> BrokerSync::_request_json(const std::string& method, const std::string& path,
                                              const std::optional<Json>& payload,
                                              bool allow_not_found, std::optional<long> timeout) {
  std::optional<std::string> body;
  if (payload) body = json_text(*payload);
  return _request_json_text(method, path, std::move(body), allow_not_found, timeout);
}

// Takes the body by value to have a variable of its own that exchange can move from and refill
// between attempts.
std::optional<Json> BrokerSync::_request_json_text(const std::string& method,
                                                   const std::string& path,
                                                   std::optional<std::string> body,
                                                   bool allow_not_found,
                                                   std::optional<long> timeout) {
  return request_with_body(method, path, body, nullptr, allow_not_found, timeout);
}

// Refreshes the session if due, sends, and after a session error refreshes by force and sends once
// more.
std::optional<Json> BrokerSync::request_with_body(const std::string& method,
                                                  const std::string& path,
                                                  std::optional<std::string>& body,
                                                  const StreamedBody* streamed,
                                                  bool allow_not_found,
                                                  std::optional<long> timeout) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Checked before the preflight so that an unpaired agent fails at once; exchange checks again
    // because the refresh itself may discover a revocation.
    if (revoked_) throw BrokerRequestError(last_error_);
    if (!enabled_) {
      last_error_ = kBrokerNotConfiguredText;
      throw BrokerRequestError(kBrokerNotConfiguredText);
    }
  }
  // No preflight or retry here, since a refresh would only send another request to the same path.
  if (path == kSessionPath) {
    return exchange(method, path, _authorization_header(true), body, allow_not_found, timeout,
                    streamed);
  }
  try {
    // Unforced, so it sends nothing while the session is valid beyond the threshold or the next
    // refresh is not due.
    _refresh_device_session(false, "preflight");
  } catch (const std::exception&) {
    // The request below still goes out, with the device token if need be.
  }
  try {
    // The header is built after the refresh in order to pick up a token it has just stored.
    return exchange(method, path, _authorization_header(true), body, allow_not_found, timeout,
                    streamed);
  } catch (const BrokerRequestError& first) {
    if (!contains_marker(ascii_lower(first.what()), kSessionRetryMarkers)) throw;
    // If this throws, its error replaces the first one for the caller.
    _refresh_device_session(true, "auth-retry");
    // The refresh can return without a new token, for example during the cooldown. Then the first
    // error is rethrown instead of sending again.
    if (!_session_is_valid(kSessionUseMarginSeconds)) throw;
    // The text body is back in place through GiveBack, and a streamed one can be opened anew. A
    // failure here is final, as no handler surrounds it.
    return exchange(method, path, _authorization_header(true), body, allow_not_found, timeout,
                    streamed);
  }
}

// Asks the broker whether the pairing still holds. The answer's content is ignored: a refusal is
// acted on inside exchange, which marks the revocation. Errors are swallowed, so callers look at
// revoked() afterwards.
void BrokerSync::probe_pairing_status(bool force) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!enabled_ || revoked_) return;
    const double now = clocks_.monotonic();
    if (!force && now < next_pairing_probe_at_) return;
    // This call sends the due probe: calls from other threads meanwhile
    // (requests go out several at a time) find it not due.
    next_pairing_probe_at_ = now + kProbeAfterFailureSeconds;
  }
  try {
    _request_json("GET", kSessionPath, std::nullopt, false,
                  std::min<long>(kProbeTimeoutSeconds, settings_.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS));
    std::lock_guard<std::mutex> hold(mu_);
    // Replaces the provisional time set above: a probe begun at 100 is due again at 115 while it
    // runs, and at 147 once it succeeds at 102.
    next_pairing_probe_at_ = clocks_.monotonic() + kProbeAfterSuccessSeconds;
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> hold(mu_);
    // The revocation has already reset the probe time, and there is no pairing left to probe.
    if (revoked_) return;
    next_pairing_probe_at_ = clocks_.monotonic() + kProbeAfterFailureSeconds;
  }
}

// True only for the owner this device is paired with. Calls for other owners are turned away
// before anything is sent.
bool BrokerSync::_can_handle_owner(const std::string& owner_uid) const {
  std::string wanted = normalize_owner_uid(owner_uid, settings_);
  std::lock_guard<std::mutex> hold(mu_);
  return enabled_ && owner_uid_ == wanted;
}

// The one place where exceptions from a cloud call become a logged false. Building the body inside
// send covers its failures as well.
bool BrokerSync::attempt(const std::string& failure, const std::function<void()>& send) {
  try {
    send();
    return true;
  } catch (const std::exception& e) {
    log_error_details(failure, e);
    return false;
  }
}

// A reply without a settings object counts as found with empty settings; only an exception or a
// foreign owner gives failed.
CloudFetch BrokerSync::fetch_user_settings(const std::string& owner_uid) {
  if (!_can_handle_owner(owner_uid)) return CloudFetch::failed();
  Json settings;
  bool ok = attempt(strfmt("Broker sync: failed reading user settings for %s.", owner_uid.c_str()),
                    [&] { settings = object_or_empty(*_request_json("GET", "/api/device/settings"), "settings"); });
  return ok ? CloudFetch::found(settings) : CloudFetch::failed();
}

bool BrokerSync::upsert_user_settings(const std::string& owner_uid, const Json& settings) {
  if (!_can_handle_owner(owner_uid)) return false;
  // Only the scan interval is passed on and other keys are dropped. Without it an empty object is
  // still sent.
  Json body = Json::object();
  if (settings.is_object() && settings.contains("scanIntervalMinutes")) {
    body["scanIntervalMinutes"] = to_int(settings["scanIntervalMinutes"], 0);
  }
  return attempt(strfmt("Broker sync: failed writing user settings for %s.", owner_uid.c_str()),
                 [&] { _request_json("PATCH", "/api/device/settings", body); });
}

bool BrokerSync::sync_mounted_volumes(const std::string& owner_uid, const Json& rows,
                                      const std::string& synced_at) {
  if (!_can_handle_owner(owner_uid)) {
    std::lock_guard<std::mutex> hold(mu_);
    last_error_ = kBrokerOwnerMismatchText;
    return false;
  }
  std::string at = trim(synced_at);
  // Rows that are not an array go out as an empty list, and a blank time is replaced by the
  // current one.
  Json body = Json{{"syncedAt", at.empty() ? now_iso() : at},
                   {"mountedVolumes", rows.is_array() ? rows : Json::array()}};
  return attempt("Broker sync: failed syncing mounted volume inventory.",
                 [&] { _request_json("POST", "/api/device/mounted-volumes/sync", body); });
}

// Keeps three outcomes apart: found, missing for a 404, and failed when nothing was learned, so an
// unreachable broker is not taken for a deleted drive.
CloudFetch BrokerSync::fetch_private_drive(const std::string& owner_uid, const std::string& slug) {
  if (!_can_handle_owner(owner_uid)) return CloudFetch::failed();
  CloudFetch result;
  bool ok = attempt(strfmt("Broker sync: failed reading drive metadata for %s.", slug.c_str()), [&] {
    std::optional<Json> answer =
        _request_json("GET", "/api/device/drives/" + percent_encode_path(trim(slug)), std::nullopt, true);
    result = answer ? CloudFetch::found(object_or_empty(std::move(*answer), "drive")) : CloudFetch::missing();
  });
  return ok ? result : CloudFetch::failed();
}

// The owner is taken from the record itself, and the record is sent whole.
bool BrokerSync::upsert_drive(const Json& record) {
  std::string slug = text_field(record, "slug");
  if (!_can_handle_owner(text_field(record, "ownerUid"))) {
    std::lock_guard<std::mutex> hold(mu_);
    last_error_ = kBrokerOwnerMismatchText;
    return false;
  }
  return attempt(strfmt("Broker sync: failed upserting drive metadata for %s.", slug.c_str()),
                 [&] { _request_json("POST", "/api/device/drives/upsert", Json{{"drive", record}}); });
}

bool BrokerSync::publish_catalog(const Json& record, const CatalogPayload& catalog) {
  std::string slug = text_field(record, "slug");
  if (!_can_handle_owner(text_field(record, "ownerUid"))) {
    std::lock_guard<std::mutex> hold(mu_);
    last_error_ = kBrokerOwnerMismatchText;
    return false;
  }
  return attempt(strfmt("Broker sync: failed publishing catalog for %s.", slug.c_str()), [&] {
    // Must outlive both possible attempts, since request_with_body receives only a pointer to it.
    const StreamedBody body = broker_publish_catalog_stream(record, catalog);
    // Fills the text parameter, which stays empty when a stream is given.
    std::optional<std::string> no_text;
    request_with_body("POST", "/api/device/catalogs/upsert", no_text, &body, false, {});
  });
}

bool BrokerSync::touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                                     const CatalogPayload& catalog) {
  if (!_can_handle_owner(owner_uid)) {
    std::lock_guard<std::mutex> hold(mu_);
    last_error_ = kBrokerOwnerMismatchText;
    return false;
  }
  return attempt(strfmt("Broker sync: failed touching metadata for %s.", slug.c_str()), [&] {
    const StreamedBody body = broker_touch_scan_stream(catalog);
    std::optional<std::string> no_text;
    request_with_body("POST", "/api/device/drives/" + percent_encode_path(trim(slug)) + "/touch",
                      no_text, &body, false, {});
  });
}

bool BrokerSync::delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) {
  // A missing or blank owner is refused here, whatever normalization would make of it, so a delete
  // needs an explicit match.
  if (!owner_uid || trim(*owner_uid).empty() || !_can_handle_owner(*owner_uid)) {
    std::lock_guard<std::mutex> hold(mu_);
    last_error_ = kBrokerOwnerMismatchText;
    return false;
  }
  return attempt(strfmt("Broker sync: failed deleting drive %s.", slug.c_str()), [&] {
    _request_json("DELETE", "/api/device/drives/" + percent_encode_path(trim(slug)));
  });
}

// An empty result means either that no command was waiting or that the claim failed; the failure
// is logged and not passed on.
std::optional<Json> BrokerSync::claim_next_command(const std::optional<std::string>& command_type) {
  if (!enabled()) return std::nullopt;
  std::string type = command_type ? ascii_lower(trim(*command_type)) : "";
  std::optional<Json> payload;
  // Without a type the request has no body at all, rather than one with an empty commandType.
  if (!type.empty()) payload = Json{{"commandType", type}};
  std::optional<Json> command;
  attempt("Broker sync: failed claiming next remote command.", [&] {
    std::optional<Json> answer = _request_json("POST", "/api/device/commands/claim-next", payload,
                                               false, kClaimTimeoutSeconds);
    auto it = answer->find("command");
    // A missing or null command leaves the result empty.
    if (it != answer->end() && it->is_object()) command = *it;
  });
  return command;
}

bool BrokerSync::complete_command(const std::string& command_id, bool success,
                                  const std::string& message, const std::optional<Json>& result) {
  std::string id = trim(command_id);
  // A blank id would produce a path without a command in it, so nothing is sent.
  if (!enabled() || id.empty()) return false;
  // White space is collapsed before cutting, so runs of blanks do not use up the 500 characters.
  Json body = Json{{"success", success}, {"message", utf8_prefix(collapse_white_space(message), kCompleteMessageMaxChars)}};
  // A result that is not an object is left out, and the completion is still reported.
  if (result && result->is_object()) body["result"] = *result;
  return attempt(strfmt("Broker sync: failed completing remote command %s.", id.c_str()), [&] {
    _request_json("POST", "/api/device/commands/" + percent_encode_path(id) + "/complete", body,
                  false, std::min<long>(kCompleteTimeoutSeconds, settings_.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS));
  });
}

}  // namespace lumora
