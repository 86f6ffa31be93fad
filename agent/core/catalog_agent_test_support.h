// Test helpers for CatalogAgent: a private state directory, a scriptable
// broker backend standing in for the cloud, captured log lines and a
// driven monotonic clock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cloud/backends.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"

namespace lumora::coretest {

// A fresh folder under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const std::string& text) const;
  int count(const std::string& text) const;
  std::vector<std::pair<LogLevel, std::string>> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// A paired broker that answers as scripted. Thread-safe.
class FakeCloud final : public BrokerBackend {
 public:
  std::atomic<bool> on{false};
  std::atomic<bool> publish_ok{true};
  std::atomic<bool> upsert_ok{true};
  std::atomic<bool> delete_ok{true};
  // Called at the start of publish_catalog (outside the fake's lock).
  std::function<void(const Json& record)> on_publish;
  // Called at the start of fetch_private_drive (outside the fake's lock).
  std::function<void(const std::string& slug)> on_fetch_drive;
  // Called at the start of upsert_drive, before the cloud takes the update
  // in (outside the fake's lock): a slow cloud.
  std::function<void(const Json& record)> on_upsert;
  // "upsert SLUG" and "delete SLUG", in the order the cloud took them in.
  std::vector<std::string> drive_changes() const;
  // Whether the cloud holds a copy of the drive: accepted upserts and
  // publishes make one, deletes remove it.
  bool holds(const std::string& slug) const;

  void set_error(std::string e);
  // What fetch_private_drive answers for a slug; default: a published record.
  void set_drive_answer(const std::string& slug, CloudFetch answer);
  // What fetch_user_settings answers; default: no settings document.
  void set_settings_answer(CloudFetch answer);
  int calls(const std::string& op) const;
  // The most fetch_private_drive calls that were running at once.
  int max_fetches_in_flight() const;
  std::vector<Json> upserted() const;

  bool enabled() const override { return on.load(); }
  bool revoked() const override { return false; }
  std::string owner_uid() const override { return "owner-a"; }
  std::string agent_id() const override { return "test-agent"; }
  std::string agent_instance_id() const override { return "inst-1"; }
  std::string base_url() const override { return "https://broker.test"; }
  bool has_device_session_token() const override { return false; }
  double device_session_expires_at() const override { return 0; }
  std::string last_error() const override;
  void reload() override {}
  void probe_pairing_status(bool) override {}
  CloudFetch fetch_user_settings(const std::string& owner) override;
  bool upsert_user_settings(const std::string& owner, const Json& settings) override;
  bool sync_mounted_volumes(const std::string&, const Json&, const std::string&) override;
  CloudFetch fetch_private_drive(const std::string& owner, const std::string& slug) override;
  bool upsert_drive(const Json& record) override;
  bool publish_catalog(const Json& record, const CatalogPayload& catalog) override;
  bool touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) override;
  bool delete_drive(const std::string&, const std::optional<std::string>&) override;
  std::optional<Json> claim_next_command(const std::optional<std::string>&) override;
  bool complete_command(const std::string&, bool, const std::string&,
                        const std::optional<Json>&) override;

  Json last_settings;  // guarded by mu_

 private:
  void note(const std::string& op);
  mutable std::mutex mu_;  // guards every member below
  std::map<std::string, int> counts_;
  std::vector<Json> upserted_;
  std::vector<std::string> drive_changes_;
  std::map<std::string, CloudFetch> drive_answers_;
  CloudFetch settings_answer_ = CloudFetch::missing();
  std::set<std::string> held_;
  std::string error_;
  int fetches_in_flight_ = 0;
  int max_fetches_in_flight_ = 0;
};

// A state directory, settings and an agent over a FakeCloud.
struct AgentHarness {
  TempDir tmp;
  Settings settings;
  FakeCloud* cloud = nullptr;  // owned by the agent's facade
  std::unique_ptr<CatalogAgent> agent;
  std::atomic<double> clock{1000.0};
  std::atomic<unsigned> random_counter{0};
  // When set, slug suffix bytes come from here instead of OpenSSL.
  std::function<void(unsigned char*, size_t)> random;
  // When set, replaces the scanner loop's waits.
  std::function<bool(AgentEvent&, double)> wait;
  // When set, the Firebase backend of the next agent (else none configured).
  std::unique_ptr<FirebaseBackend> firebase;

  AgentHarness();
  ~AgentHarness();
  // (Re)creates the agent over the state directory; the previous one is
  // destroyed first.
  CatalogAgent& make_agent(bool cloud_enabled = false);

  std::string state_file(const std::string& name) const { return settings.STATE_DIR + "/" + name; }
  void write_state_file(const std::string& name, const std::string& text) const;
  std::string read_state_file(const std::string& name) const;
  // A folder outside /Volumes (always available) with the given files
  // (relative path -> size in bytes).
  std::string make_drive_folder(const std::string& name,
                                const std::map<std::string, int>& files = {}) const;
};

}  // namespace lumora::coretest
