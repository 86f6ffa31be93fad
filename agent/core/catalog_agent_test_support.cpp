/*
 * Builds a CatalogAgent that runs on a temporary folder, a scripted cloud and a clock the test
 * sets. The harness fills the settings and creates the state folders first, then make_agent wires
 * a FakeCloud and the test's hooks into a new agent and keeps a plain pointer to the fake for
 * scripting and checking. The fake counts its calls by name and keeps accepted changes under one
 * mutex, while its hooks run outside it so that they can block or call back. Hooks for randomness
 * and waiting have to be set before make_agent, which copies them.
 */
#include "agent/core/catalog_agent_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/cloud/remote_sync.h"
#include "agent/base/fs.h"
#include "agent/base/state_dir.h"

namespace lumora::coretest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/lumora-core-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made unreadable by a test are opened up first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added while the iterator stands on the folder, before the increment steps
    // into it, so its contents can then be listed and removed.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The error code form reports failure without throwing a filesystem error out of the destructor.
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  // The sink holds a pointer to this object, so the destructor has to take it out. It puts a null
  // sink in place, not the one that was set before.
  set_log_sink([this](LogLevel level, const std::string& m) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(level, m);
  });
}

LogCapture::~LogCapture() { set_log_sink(nullptr); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& [level, m] : lines_) {
    // Counts lines, not occurrences: a line with the text in it twice adds one. An empty text
    // matches each line.
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::pair<LogLevel, std::string>> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

// ---- FakeCloud ----

void FakeCloud::note(const std::string& op) {
  // Takes the mutex itself, and std::mutex is not recursive, so callers must call note before they
  // lock.
  std::lock_guard<std::mutex> g(mu_);
  ++counts_[op];
}

void FakeCloud::set_error(std::string e) {
  std::lock_guard<std::mutex> g(mu_);
  error_ = std::move(e);
}

void FakeCloud::set_drive_answer(const std::string& slug, CloudFetch answer) {
  std::lock_guard<std::mutex> g(mu_);
  drive_answers_[slug] = std::move(answer);
}

int FakeCloud::calls(const std::string& op) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<Json> FakeCloud::upserted() const {
  std::lock_guard<std::mutex> g(mu_);
  return upserted_;
}

std::string FakeCloud::last_error() const {
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

void FakeCloud::set_settings_answer(CloudFetch answer) {
  std::lock_guard<std::mutex> g(mu_);
  settings_answer_ = std::move(answer);
}

CloudFetch FakeCloud::fetch_user_settings(const std::string&) {
  note("fetch_user_settings");
  std::lock_guard<std::mutex> g(mu_);
  return settings_answer_;
}

bool FakeCloud::upsert_user_settings(const std::string&, const Json& settings) {
  note("upsert_user_settings");
  std::lock_guard<std::mutex> g(mu_);
  last_settings = settings;
  return true;
}

bool FakeCloud::sync_mounted_volumes(const std::string&, const Json&, const std::string&) {
  note("sync_mounted_volumes");
  return true;
}

int FakeCloud::max_fetches_in_flight() const {
  std::lock_guard<std::mutex> g(mu_);
  return max_fetches_in_flight_;
}

bool FakeCloud::holds(const std::string& slug) const {
  std::lock_guard<std::mutex> g(mu_);
  return held_.count(slug) > 0;
}

CloudFetch FakeCloud::fetch_private_drive(const std::string&, const std::string& slug) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the hook runs, so calls held up in on_fetch_drive overlap in the count: two
    // waiting there at once raise the maximum to 2.
    max_fetches_in_flight_ = std::max(max_fetches_in_flight_, ++fetches_in_flight_);
  }
  if (on_fetch_drive) on_fetch_drive(slug);
  note("fetch_private_drive");
  std::lock_guard<std::mutex> g(mu_);
  --fetches_in_flight_;
  auto it = drive_answers_.find(slug);
  // A scripted answer is not used up; it is returned on each fetch until another is set for the
  // slug.
  if (it != drive_answers_.end()) return it->second;
  return CloudFetch::found(Json{{"slug", slug}, {"dataVersion", 1}, {"catalogPath", "catalogs/x"}});
}

bool FakeCloud::upsert_drive(const Json& record) {
  if (on_upsert) on_upsert(record);
  note("upsert_drive");
  // Read after the hook, so on_upsert can still decide the outcome. A refused call shows in
  // calls() but leaves no trace in upserted(), holds() or drive_changes().
  if (!upsert_ok.load()) return false;
  std::lock_guard<std::mutex> g(mu_);
  upserted_.push_back(record);
  held_.insert(record.value("slug", ""));
  drive_changes_.push_back("upsert " + record.value("slug", ""));
  return true;
}

std::vector<std::string> FakeCloud::drive_changes() const {
  std::lock_guard<std::mutex> g(mu_);
  return drive_changes_;
}

bool FakeCloud::publish_catalog(const Json& record, const CatalogPayload&) {
  if (on_publish) on_publish(record);
  note("publish_catalog");
  if (!publish_ok.load()) return false;
  std::lock_guard<std::mutex> g(mu_);
  // A publish makes the cloud hold the drive but adds nothing to drive_changes(), which lists
  // upserts and deletes only.
  held_.insert(record.value("slug", ""));
  return true;
}

bool FakeCloud::touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) {
  note("touch_scan_metadata");
  return true;
}

bool FakeCloud::delete_drive(const std::string& slug, const std::optional<std::string>&) {
  note("delete_drive");
  if (!delete_ok.load()) return false;
  std::lock_guard<std::mutex> g(mu_);
  // Deleting a slug that is not held also succeeds and is still noted in drive_changes().
  held_.erase(slug);
  drive_changes_.push_back("delete " + slug);
  return true;
}

std::optional<Json> FakeCloud::claim_next_command(const std::optional<std::string>&) {
  note("claim_next_command");
  return std::nullopt;
}

bool FakeCloud::complete_command(const std::string&, bool, const std::string&,
                                 const std::optional<Json>&) {
  note("complete_command");
  return true;
}

// ---- AgentHarness ----

AgentHarness::AgentHarness() {
  settings.STATE_DIR = tmp.path() + "/state";
  // Both settings name the same folder, so no separate legacy state comes into play.
  settings.LEGACY_STATE_DIR = settings.STATE_DIR;
  settings.LOCAL_AGENT_ID = "test-agent";
  settings.LOCAL_AGENT_INSTANCE_ID = "inst-1";
  settings.PUBLIC_CATALOG_BASE_URL = "https://catalogs.example/d/";
  ensure_state_dirs(settings.STATE_DIR);
}

// Members are destroyed in reverse order, which would end the clock before the agent that reads it
// through env.monotonic. Resetting the agent here first avoids that.
AgentHarness::~AgentHarness() { agent.reset(); }

CatalogAgent& AgentHarness::make_agent(bool cloud_enabled) {
  // The old agent has to be gone before another starts on the same state directory. Its FakeCloud
  // goes with it, so pointers a test took from cloud earlier are no longer valid.
  agent.reset();
  auto fake = std::make_unique<FakeCloud>();
  fake->on = cloud_enabled;
  // Taken before the move below, after which fake is empty.
  cloud = fake.get();
  auto sync = std::make_unique<RemoteSync>(std::move(fake),
                                           firebase ? std::move(firebase)
                                                    : make_unconfigured_firebase_backend(),
                                           settings.LOCAL_AGENT_ID,
                                           settings.LOCAL_AGENT_INSTANCE_ID);
  AgentEnv env;
  env.monotonic = [this] { return clock.load(); };
  if (random) env.secure_random = random;
  if (wait) env.wait = wait;
  env.current_owner_uid = [] { return std::string(); };
  agent = std::make_unique<CatalogAgent>(settings, std::move(sync), env);
  return *agent;
}

void AgentHarness::write_state_file(const std::string& name, const std::string& text) const {
  write_file_atomic(state_file(name), text);
}

std::string AgentHarness::read_state_file(const std::string& name) const {
  // A file that cannot be read and an empty one both come back as an empty string.
  return read_file(state_file(name)).value_or("");
}

std::string AgentHarness::make_drive_folder(const std::string& name,
                                            const std::map<std::string, int>& files) const {
  const std::string root = tmp.path() + "/drives/" + name;
  fs::create_directories(root);
  for (const auto& [rel, size] : files) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string(static_cast<size_t>(size), 'x');
  }
  return root;
}

}  // namespace lumora::coretest
