// RemoteSync: the single gateway between the agent and the cloud.
//
// It owns one broker backend and one Firebase backend for the life of the
// process and routes each call:
//   1. an unforced pairing probe of the broker, then recompute `enabled`;
//   2. while the broker has revoked the pairing, the call's failure value at
//      once (neither backend is called);
//   3. the broker when it is enabled; a success ends the call (true, or an ok
//      of true for the fetches);
//   4. otherwise Firebase when it is enabled (with the per-operation
//      differences noted below);
//   5. otherwise the failure value.
// The two command operations run steps 1 and 2 and then only the broker.
//
// Nothing here throws. The facade has no lock: `enabled` is atomic and the
// backends protect their own state; calls from different threads may run
// backend requests concurrently.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/cloud/backends.h"
#include "agent/base/json.h"

namespace lumora {

struct Settings;

class RemoteSync {
 public:
  // Wall-clock seconds since the epoch; used for the session-active test.
  using WallClock = std::function<double()>;

  // local_agent_id / local_agent_instance_id: the fallbacks used for the
  // Firebase mounted-volume sync when the broker knows none.
  RemoteSync(std::unique_ptr<BrokerBackend> broker, std::unique_ptr<FirebaseBackend> firebase,
             std::string local_agent_id, std::string local_agent_instance_id,
             WallClock wall_clock = {});

  // Value of the last recomputation: the broker is not revoked and either
  // backend is enabled.
  bool enabled() const { return enabled_.load(); }

  // Read access to the broker's state (owner_uid, agent_id, ...).
  const BrokerBackend& broker() const { return *broker_; }
  const FirebaseBackend& firebase() const { return *firebase_; }

  // Re-reads the persisted pairing (clears revocation), then recomputes.
  void reload();
  void probe_broker_pairing(bool force = false);
  // The eleven-field status object; recomputes first.
  Json status();

  CloudFetch fetch_user_settings(const std::string& owner_uid);
  void upsert_user_settings(const std::string& owner_uid, const Json& settings);
  bool sync_mounted_volumes(const std::string& owner_uid, const Json& rows,
                            const std::string& synced_at, const std::string& agent_label = "");
  CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug);
  // Firebase path: true unless the backend rejected the record (logged).
  bool upsert_drive(const Json& record);
  // True when the broker accepted the catalog, else the Firebase backend's
  // answer: false when its catalog object or a document was not written
  // (publish_error_detail() says why). False while cloud sync is off.
  bool publish_catalog(const Json& record, const CatalogPayload& catalog);
  void touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                           const CatalogPayload& catalog);
  // True when the broker confirmed the delete or the Firebase path ran (it
  // logs its own failures).
  bool delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid = {});
  std::optional<Json> claim_next_command(const std::optional<std::string>& command_type = {});
  // A result that is not an object is passed as absent.
  bool complete_command(const std::string& command_id, bool success,
                        const std::string& message = "", const std::optional<Json>& result = {});

  // Why the last publish failed, trimmed: the broker's last error, else the
  // Firebase backend's; "" when there is none.
  std::string publish_error_detail() const;
  // Why the last command request failed, trimmed: the broker's last error
  // only (commands never go to Firebase, so a Firebase publish failure says
  // nothing about them); "" when the last broker request succeeded.
  std::string command_error_detail() const;

 private:
  void recompute();
  // Steps 1 and 2 of the routing: probe, recompute; false while revoked.
  bool begin_call();

  std::unique_ptr<BrokerBackend> broker_;
  std::unique_ptr<FirebaseBackend> firebase_;
  const std::string local_agent_id_;
  const std::string local_agent_instance_id_;
  const WallClock wall_clock_;
  std::atomic<bool> enabled_{false};
};

// Backends that are configured for nothing: never enabled, never revoked,
// every call a failure value. agent_id / agent_instance_id report the given
// local values.
std::unique_ptr<BrokerBackend> make_unpaired_broker_backend(std::string local_agent_id,
                                                            std::string local_agent_instance_id);
std::unique_ptr<FirebaseBackend> make_unconfigured_firebase_backend();

// The Firebase backend configured for nothing, as a class so that tests can
// start from it and change a call or two.
class UnconfiguredFirebase : public FirebaseBackend {
 public:
  bool enabled() const override;
  CloudFetch fetch_user_settings(const std::string&) override;
  void upsert_user_settings(const std::string&, const Json&) override;
  bool sync_mounted_volumes(const std::string&, const std::string&, const std::string&,
                            const std::string&, const Json&, const std::string&) override;
  CloudFetch fetch_private_drive(const std::string&, const std::string&) override;
  void upsert_drive(const Json&) override;
  bool publish_catalog(const Json&, const CatalogPayload&) override;
  std::string last_publish_error() const override;
  void touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) override;
  void delete_drive(const std::string&, const std::optional<std::string>&) override;
};

// The facade the service runs with (LOCAL_AGENT_ID and
// LOCAL_AGENT_INSTANCE_ID must be set in `settings`).
std::unique_ptr<RemoteSync> make_remote_sync(const Settings& settings);

}  // namespace lumora
