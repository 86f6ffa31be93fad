// BrokerSync: the agent's client of the paired broker service.
//
// It holds the pairing loaded from the credential store (owner, agent id,
// instance id, base URL, device token) and a short-lived device session,
// and sends every broker request through one transport that:
//  - authenticates with "DeviceSession <token>" while the session is valid
//    for more than 15 s, else with "Device <device token>";
//  - renews the session before use when less than the refresh threshold
//    remains (spaced, with cooldown and jittered back-off after failures);
//  - retries once after a forced refresh when the broker says the session
//    is missing, invalid or expired;
//  - recognises a revoked pairing (401/403 with a revocation marker), which
//    switches the backend off and deletes the stored pairing until reload();
//  - never follows redirects and keeps each failure's text in last_error().
// Operations never throw: they log and return their failure value.
//
// Every answer belongs to the pairing that was loaded when its request went
// out: `epoch_` changes with each reload and revocation, and an answer of
// an earlier epoch (a session refresh, a revocation, an error text) is
// dropped. Session saves and the revocation's clear name the stored
// pairing generation they belong to (credential_store.h), so neither a
// re-pairing nor a revocation is undone by a save racing it.
//
// Thread-safety: every member below `mu_` is read and written under it;
// no lock is held across a network request. Clocks and the random source
// are injected so timing rules are testable without sleeping.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/cloud/backends.h"
#include "agent/cloud/credential_store.h"
#include "agent/cloud/http_client.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"

namespace lumora {

// The request bodies of the two catalog operations, as JSON text. The
// catalog goes in as its compressed form (publish) or its compact text
// (touch), written straight into the body: no JSON value of it is built.
// Publish: {"drive": record, "catalogGzipBase64": ..., "catalogMeta": {updatedAt,
// codec, projectTotalBytes, freeBytes, usedPercentage}}; touch: {"catalog": ...}.
// The streams are what the requests send: the compressed catalog is
// Base64-encoded a slice at a time and the touch's text is written as it is
// read, so neither body is ever held whole. The string forms drain them.
StreamedBody broker_publish_catalog_stream(const Json& record, const CatalogPayload& catalog);
StreamedBody broker_touch_scan_stream(const CatalogPayload& catalog);
std::string broker_publish_catalog_body(const Json& record, const CatalogPayload& catalog);
std::string broker_touch_scan_body(const CatalogPayload& catalog);

// Time and chance as BrokerSync sees them.
struct BrokerClocks {
  std::function<double()> monotonic;               // seconds, for timers
  std::function<double()> wall;                    // seconds since 1970 UTC, for expiry
  std::function<double(double, double)> uniform;   // uniform value in [lo, hi]
};
BrokerClocks system_broker_clocks();

// A failed broker request; what() is the operator's text (never a token).
struct BrokerRequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kBrokerRevokedText =
    "This local agent is no longer paired with your account. Reconnect this device from Settings.";
inline constexpr const char* kBrokerNotConfiguredText = "Broker sync is not configured.";
inline constexpr const char* kBrokerOwnerMismatchText = "Broker sync owner mismatch for this local agent.";

class BrokerSync final : public BrokerBackend {
 public:
  // Loads the stored pairing at once (reload()). Empty `sender` or clocks
  // mean the real network (system trust) and the system clocks.
  BrokerSync(const Settings& settings, CredentialStore store, HttpSender sender = {},
             BrokerClocks clocks = {});

  // BrokerBackend state.
  bool enabled() const override;
  bool revoked() const override;
  std::string owner_uid() const override;
  std::string agent_id() const override;
  std::string agent_instance_id() const override;
  std::string base_url() const override;
  bool has_device_session_token() const override;
  double device_session_expires_at() const override;
  std::string last_error() const override;

  void reload() override;
  void probe_pairing_status(bool force = false) override;

  CloudFetch fetch_user_settings(const std::string& owner_uid) override;
  bool upsert_user_settings(const std::string& owner_uid, const Json& settings) override;
  bool sync_mounted_volumes(const std::string& owner_uid, const Json& rows,
                            const std::string& synced_at) override;
  CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug) override;
  bool upsert_drive(const Json& record) override;
  bool publish_catalog(const Json& record, const CatalogPayload& catalog) override;
  bool touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                           const CatalogPayload& catalog) override;
  bool delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) override;
  std::optional<Json> claim_next_command(const std::optional<std::string>& command_type) override;
  bool complete_command(const std::string& command_id, bool success, const std::string& message,
                        const std::optional<Json>& result) override;

  // The transport, public for tests.
  bool _can_handle_owner(const std::string& owner_uid) const;
  bool _session_is_valid(double min_remaining_seconds) const;
  double _session_seconds_remaining() const;  // -1 when unknown
  std::string _authorization_header(bool use_session) const;
  void _mark_revoked(const std::string& detail);
  void _persist_auth_state();
  // May throw BrokerRequestError (the request's failure).
  void _refresh_device_session(bool force = false, const std::string& reason = "");
  // The answer object, an empty object for an empty body, nullopt for an
  // allowed 404. Throws BrokerRequestError.
  std::optional<Json> _request_json_with_authorization(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& authorization,
                                                       const std::optional<Json>& payload = {},
                                                       bool allow_not_found = false,
                                                       std::optional<long> timeout = {});
  std::optional<Json> _request_json(const std::string& method, const std::string& path,
                                    const std::optional<Json>& payload = {},
                                    bool allow_not_found = false, std::optional<long> timeout = {});
  // As _request_json, with the body already written as JSON text (sent as it
  // is). Each attempt lends the text to its request, so a large body is
  // never copied.
  std::optional<Json> _request_json_text(const std::string& method, const std::string& path,
                                         std::optional<std::string> body,
                                         bool allow_not_found = false,
                                         std::optional<long> timeout = {});

  // Timers, for tests.
  double next_session_refresh_at() const;
  double next_pairing_probe_at() const;
  int session_refresh_error_streak() const;

 private:
  bool session_valid_locked(double margin) const;
  std::string authorization_locked(bool use_session) const;
  void apply_refresh_backoff_locked(double now);
  // Sets last_error (when `epoch` is still current) and throws.
  [[noreturn]] void fail(const std::string& text, uint64_t epoch);
  // Sets last_error when `epoch` is still current.
  void note_result(const std::string& text, uint64_t epoch);
  // _mark_revoked for the pairing of `epoch`; false (nothing done) when the
  // pairing has been reloaded or revoked since.
  bool mark_revoked_of(const std::string& detail, uint64_t epoch);
  // _persist_auth_state for the pairing of `epoch`.
  void persist_auth_state_of(uint64_t epoch);
  // One exchange with the broker, as _request_json_with_authorization.
  // `body` is lent to the request and given back however the exchange ends.
  std::optional<Json> exchange(const std::string& method, const std::string& path,
                               const std::string& authorization, std::optional<std::string>& body,
                               bool allow_not_found, std::optional<long> timeout,
                               const StreamedBody* streamed = nullptr);
  // _request_json_text's session handling for a text body or, when
  // `streamed` is given, a streamed one (each attempt reads it anew).
  std::optional<Json> request_with_body(const std::string& method, const std::string& path,
                                        std::optional<std::string>& body,
                                        const StreamedBody* streamed, bool allow_not_found,
                                        std::optional<long> timeout);
  // Runs `send` (an operation's request), logging `failure` on error.
  bool attempt(const std::string& failure, const std::function<void()>& send);

  const Settings settings_;
  const CredentialStore store_;
  const HttpSender sender_;
  const BrokerClocks clocks_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  bool enabled_ = false;
  bool revoked_ = false;
  std::string owner_uid_;
  std::string agent_id_;
  std::string agent_instance_id_;
  std::string base_url_;
  std::string device_token_;          // secret
  std::string device_session_token_;  // secret
  double device_session_expires_at_ = 0;  // wall seconds; 0 unknown
  std::string last_error_;
  double next_pairing_probe_at_ = 0;           // monotonic
  double next_session_refresh_at_ = 0;         // monotonic
  double last_session_refresh_attempt_at_ = 0; // monotonic; 0 = never
  int session_refresh_error_streak_ = 0;       // 0..4
  uint64_t epoch_ = 0;              // +1 at every reload and revocation
  uint64_t stored_generation_ = 0;  // the credential store's, read at reload
};

}  // namespace lumora
