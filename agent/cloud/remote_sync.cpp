/*
 * Routes the agent's cloud calls to a broker backend first and a Firebase backend second, and
 * reports the combined state. Each routed operation opens with begin_call(), which probes the
 * broker, refreshes the shared `enabled_` flag and stops the call while the pairing is revoked.
 * The operation then asks the backends themselves whether they are enabled, so `enabled_` is a
 * published summary and not the routing switch. The inert backends further down fill either slot
 * without null checks, and make_remote_sync() wires up the real pair.
 */
#include "agent/cloud/remote_sync.h"

#include <chrono>
#include <exception>
#include <utility>

#include "agent/cloud/broker_sync.h"
#include "agent/cloud/firebase_sync.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

// Uses the system clock, not a steady one, because the result is compared with a session expiry
// given in epoch seconds.
double system_wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A session whose expiry lies less than this far ahead counts as inactive.
constexpr double kSessionActiveMarginSeconds = 5.0;

}  // namespace

// Both backends must be non-null, since recompute() dereferences them before the constructor ends.
// An empty `wall_clock` is replaced by the system clock, because calling an empty std::function
// would throw in status().
RemoteSync::RemoteSync(std::unique_ptr<BrokerBackend> broker,
                       std::unique_ptr<FirebaseBackend> firebase, std::string local_agent_id,
                       std::string local_agent_instance_id, WallClock wall_clock)
    : broker_(std::move(broker)),
      firebase_(std::move(firebase)),
      local_agent_id_(std::move(local_agent_id)),
      local_agent_instance_id_(std::move(local_agent_instance_id)),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(system_wall_seconds)) {
  recompute();
}

// Revocation outweighs both backends: with Firebase enabled and the broker revoked the flag is
// still false. The flag goes stale when a backend changes state, so whatever may change one has to
// be followed by this call.
void RemoteSync::recompute() {
  enabled_.store(!broker_->revoked() && (broker_->enabled() || firebase_->enabled()));
}

void RemoteSync::reload() {
  broker_->reload();
  recompute();
}

// Recomputes after the probe, not before, so that a revocation the probe turns up shows in
// `enabled_` at once.
void RemoteSync::probe_broker_pairing(bool force) {
  broker_->probe_pairing_status(force);
  recompute();
}

// Has to come first in every routed operation. The revoked state is read after the probe, so a
// pairing found revoked just now already blocks the current call.
bool RemoteSync::begin_call() {
  probe_broker_pairing(false);
  return !broker_->revoked();
}

// Reports what the backends hold now and sends no probe, unlike the routed calls. The two enabled
// fields are the backends' own answers, so they can be true while revocation sets the mode to
// "none".
Json RemoteSync::status() {
  recompute();
  const bool revoked = broker_->revoked();
  const bool broker_on = broker_->enabled();
  const bool firebase_on = firebase_->enabled();
  std::string mode = "none";
  if (!revoked) {
    if (broker_on) {
      mode = "broker";
    } else if (firebase_on) {
      mode = "firebase";
    }
  }
  // An expiry of zero or less means none is known: the session counts as inactive and the text
  // stays empty. At clock 1000, an expiry of 1005 is inactive because the margin test is strict,
  // while 1006 is active.
  const double expires = broker_->device_session_expires_at();
  const bool session_active = broker_->has_device_session_token() && expires > 0 &&
                              expires - wall_clock_() > kSessionActiveMarginSeconds;
  std::string expires_text;
  if (expires > 0) {
    // Adding 0.5 before the cast, which truncates, rounds to the nearest microsecond: 12.3456789 s
    // becomes 12345679, not 12345678.
    expires_text = format_iso_micros(static_cast<int64_t>(expires * 1e6 + (expires >= 0 ? 0.5 : -0.5)));
  }
  Json out = Json::object();
  out["enabled"] = enabled_.load();
  out["mode"] = mode;
  out["firebaseEnabled"] = firebase_on;
  out["brokerEnabled"] = broker_on;
  out["brokerRevoked"] = revoked;
  out["brokerBaseUrl"] = revoked ? std::string() : broker_->base_url();
  out["brokerOwnerUid"] = broker_->owner_uid();
  out["agentInstanceId"] = broker_->agent_instance_id().empty() ? local_agent_instance_id_
                                                                : broker_->agent_instance_id();
  out["brokerSessionActive"] = session_active;
  out["brokerSessionExpiresAt"] = expires_text;
  out["brokerLastError"] = broker_->last_error();
  return out;
}

// A failed broker fetch is not final: its result is dropped and Firebase is asked, so the caller
// sees the Firebase outcome when both fail.
CloudFetch RemoteSync::fetch_user_settings(const std::string& owner_uid) {
  if (!begin_call()) return CloudFetch::failed();
  if (broker_->enabled()) {
    CloudFetch r = broker_->fetch_user_settings(owner_uid);
    if (r.ok) return r;
  }
  if (firebase_->enabled()) return firebase_->fetch_user_settings(owner_uid);
  return CloudFetch::failed();
}

// The broker's false return is what sends the write on to Firebase. The caller gets no result, so
// a write that reached neither backend goes unreported here.
void RemoteSync::upsert_user_settings(const std::string& owner_uid, const Json& settings) {
  if (!begin_call()) return;
  if (broker_->enabled() && broker_->upsert_user_settings(owner_uid, settings)) return;
  if (firebase_->enabled()) firebase_->upsert_user_settings(owner_uid, settings);
}

bool RemoteSync::sync_mounted_volumes(const std::string& owner_uid, const Json& rows,
                                      const std::string& synced_at,
                                      const std::string& agent_label) {
  if (!begin_call()) return false;
  if (broker_->enabled() && broker_->sync_mounted_volumes(owner_uid, rows, synced_at)) return true;
  if (!firebase_->enabled()) return false;
  // The broker call above takes no agent identity, but Firebase needs one, so it is assembled
  // here. Blank values count as missing: with a blank label, no broker agent id and local id "a1",
  // both id and label become "a1".
  const std::string broker_agent = trim(broker_->agent_id());
  const std::string agent_id = broker_agent.empty() ? local_agent_id_ : broker_agent;
  const std::string label_given = trim(agent_label);
  const std::string label = label_given.empty() ? agent_id : label_given;
  const std::string broker_instance = trim(broker_->agent_instance_id());
  const std::string instance = broker_instance.empty() ? local_agent_instance_id_ : broker_instance;
  return firebase_->sync_mounted_volumes(owner_uid, agent_id, label, instance, rows, synced_at);
}

CloudFetch RemoteSync::fetch_private_drive(const std::string& owner_uid, const std::string& slug) {
  if (!begin_call()) return CloudFetch::failed();
  if (broker_->enabled()) {
    CloudFetch r = broker_->fetch_private_drive(owner_uid, slug);
    if (r.ok) return r;
  }
  if (firebase_->enabled()) return firebase_->fetch_private_drive(owner_uid, slug);
  return CloudFetch::failed();
}

bool RemoteSync::upsert_drive(const Json& record) {
  if (!begin_call()) return false;
  if (broker_->enabled() && broker_->upsert_drive(record)) return true;
  if (!firebase_->enabled()) return false;
  // The Firebase call returns nothing and signals rejection by throwing, so reaching the next line
  // is the success signal. The catch turns the exception into false to keep the facade from
  // throwing.
  try {
    firebase_->upsert_drive(record);
    return true;
  } catch (const std::exception& e) {
    log_error_details(strfmt("Firebase sync: failed upserting drive metadata for %s.",
                             text_field(record, "slug").c_str()),
                      e);
    return false;
  }
}

bool RemoteSync::publish_catalog(const Json& record, const CatalogPayload& catalog) {
  if (!begin_call()) return false;
  if (broker_->enabled() && broker_->publish_catalog(record, catalog)) return true;
  if (!firebase_->enabled()) return false;
  return firebase_->publish_catalog(record, catalog);
}

void RemoteSync::touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                                     const CatalogPayload& catalog) {
  if (!begin_call()) return;
  if (broker_->enabled() && broker_->touch_scan_metadata(slug, owner_uid, catalog)) return;
  if (firebase_->enabled()) firebase_->touch_scan_metadata(slug, owner_uid, catalog);
}

bool RemoteSync::delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) {
  if (!begin_call()) return false;
  if (broker_->enabled() && broker_->delete_drive(slug, owner_uid)) return true;
  if (!firebase_->enabled()) return false;
  // This call gives no result, so the true below means the delete was attempted through Firebase,
  // not that it was confirmed.
  firebase_->delete_drive(slug, owner_uid);  // logs its own failures
  return true;
}

// An empty result also covers a revoked or disabled broker, so a caller cannot read it as proof
// that no command is waiting.
std::optional<Json> RemoteSync::claim_next_command(const std::optional<std::string>& command_type) {
  if (!begin_call()) return std::nullopt;
  if (!broker_->enabled()) return std::nullopt;
  return broker_->claim_next_command(command_type);
}

bool RemoteSync::complete_command(const std::string& command_id, bool success,
                                  const std::string& message, const std::optional<Json>& result) {
  if (!begin_call()) return false;
  if (!broker_->enabled()) return false;
  // A result such as an array is dropped, but the completion itself is still sent with its success
  // flag and message.
  std::optional<Json> passed;
  if (result && result->is_object()) passed = result;
  return broker_->complete_command(command_id, success, message, passed);
}

// A broker error hides the Firebase one even when both are set: "timeout" and "denied" give
// "timeout". It reads stored errors without probing, so it belongs right after the failed publish.
std::string RemoteSync::publish_error_detail() const {
  std::string detail = trim(broker_->last_error());
  return detail.empty() ? trim(firebase_->last_publish_error()) : detail;
}

std::string RemoteSync::command_error_detail() const { return trim(broker_->last_error()); }

// ---- Stand-ins for backends that are not configured ----

namespace {

// Lets RemoteSync run without a pairing: it reports disabled, so routed calls pass over it to
// Firebase. Its two fields are const and it keeps no other state, so concurrent calls need no
// lock.
class UnpairedBroker final : public BrokerBackend {
 public:
  UnpairedBroker(std::string agent_id, std::string instance_id)
      : agent_id_(std::move(agent_id)), instance_id_(std::move(instance_id)) {}
  bool enabled() const override { return false; }
  // Must stay false: a revoked broker would make begin_call() refuse everything, shutting off
  // Firebase too.
  bool revoked() const override { return false; }
  std::string owner_uid() const override { return ""; }
  std::string agent_id() const override { return agent_id_; }
  std::string agent_instance_id() const override { return instance_id_; }
  std::string base_url() const override { return ""; }
  bool has_device_session_token() const override { return false; }
  double device_session_expires_at() const override { return 0; }
  std::string last_error() const override { return ""; }
  void reload() override {}
  void probe_pairing_status(bool) override {}
  CloudFetch fetch_user_settings(const std::string&) override { return {}; }
  bool upsert_user_settings(const std::string&, const Json&) override { return false; }
  bool sync_mounted_volumes(const std::string&, const Json&, const std::string&) override {
    return false;
  }
  CloudFetch fetch_private_drive(const std::string&, const std::string&) override { return {}; }
  bool upsert_drive(const Json&) override { return false; }
  bool publish_catalog(const Json&, const CatalogPayload&) override { return false; }
  bool touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) override {
    return false;
  }
  bool delete_drive(const std::string&, const std::optional<std::string>&) override { return false; }
  std::optional<Json> claim_next_command(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  bool complete_command(const std::string&, bool, const std::string&,
                        const std::optional<Json>&) override {
    return false;
  }

 private:
  const std::string agent_id_;
  const std::string instance_id_;
};

}  // namespace

std::unique_ptr<BrokerBackend> make_unpaired_broker_backend(std::string local_agent_id,
                                                            std::string local_agent_instance_id) {
  return std::make_unique<UnpairedBroker>(std::move(local_agent_id),
                                          std::move(local_agent_instance_id));
}

// RemoteSync skips this backend while this is false, so a subclass that changes another call must
// override this as well to have it reached through the facade.
bool UnconfiguredFirebase::enabled() const { return false; }
CloudFetch UnconfiguredFirebase::fetch_user_settings(const std::string&) { return {}; }
void UnconfiguredFirebase::upsert_user_settings(const std::string&, const Json&) {}
bool UnconfiguredFirebase::sync_mounted_volumes(const std::string&, const std::string&, const std::string&,
                                                const std::string&, const Json&, const std::string&) {
  return false;
}
CloudFetch UnconfiguredFirebase::fetch_private_drive(const std::string&, const std::string&) { return {}; }
// Returning without an exception counts as success in RemoteSync::upsert_drive, so a subclass that
// only turns enabled() on would make that call return true.
void UnconfiguredFirebase::upsert_drive(const Json&) {}
bool UnconfiguredFirebase::publish_catalog(const Json&, const CatalogPayload&) { return false; }
std::string UnconfiguredFirebase::last_publish_error() const { return ""; }
void UnconfiguredFirebase::touch_scan_metadata(const std::string&, const std::string&,
                                               const CatalogPayload&) {}
void UnconfiguredFirebase::delete_drive(const std::string&, const std::optional<std::string>&) {}

std::unique_ptr<FirebaseBackend> make_unconfigured_firebase_backend() {
  return std::make_unique<UnconfiguredFirebase>();
}

std::unique_ptr<RemoteSync> make_remote_sync(const Settings& settings) {
  // Firebase first, then the broker, as the facade's construction order says.
  std::unique_ptr<FirebaseBackend> firebase = std::make_unique<FirebaseSync>(settings);
  // Separate locals fix the construction order; building both inside the constructor call would
  // leave it unspecified. The constructor takes them the other way round, broker first.
  std::unique_ptr<BrokerBackend> broker =
      std::make_unique<BrokerSync>(settings, CredentialStore(settings));
  return std::make_unique<RemoteSync>(std::move(broker), std::move(firebase),
                                      settings.LOCAL_AGENT_ID, settings.LOCAL_AGENT_INSTANCE_ID);
}

}  // namespace lumora
