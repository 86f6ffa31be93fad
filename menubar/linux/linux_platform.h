// The Linux stand-in's platform: a main loop with timers, real child
// processes and HTTP, volume notifications from the mount table under
// /Volumes, user defaults in a small JSON file, a login-item service whose
// answers a test chooses through a JSON file, and a status item whose menu,
// button and opened pages are reported as lines on standard output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "menubar/core/app_delegate.h"
#include "menubar/core/platform.h"

namespace lumora::menubar {

struct LinuxOptions {
  std::optional<std::string> bundle_dir;   // holds Contents/Resources and Contents/Info.json
  std::string defaults_path;               // user defaults file
  std::string login_items_path;            // login-item service stand-in; empty: no service
  std::string opened_log_path;             // every opened page or address is appended here
  bool use_xdg_open = false;               // also hand opened targets to xdg-open
  std::vector<std::string> volumes_folders{"/Volumes"};  // watched for mounts
  double mount_poll_seconds = 0.2;
  std::vector<std::string> arguments;      // the process arguments
};

// A main queue: work submitted from any thread runs on the thread that calls
// `run`, in due-time order (submission order for equal times).
class MainLoop {
 public:
  // `clock` gives monotonic seconds; tests pass their own.
  explicit MainLoop(std::function<double()> clock = &MainLoop::now) : clock_(std::move(clock)) {}
  void post(Task task) { post_after(0, std::move(task)); }
  void post_after(double seconds, Task task);
  // A repeating timer that skips the ticks it missed (`next_repeating_due`).
  int add_repeating(double interval, Task tick);
  void cancel_repeating(int token);
  void run();   // until stop()
  // Runs the work that is due by the clock, without waiting; false once stopped.
  bool run_due();
  void stop();
  static double now();  // monotonic seconds

 private:
  void post_at(double due, Task task);
  void schedule_tick(int token, double due, double interval, std::shared_ptr<Task> tick);

  const std::function<double()> clock_;
  std::mutex mu_;
  std::set<int> live_timers_;  // guarded by mu_
  int next_timer_ = 1;         // guarded by mu_
  std::condition_variable cv_;
  std::multimap<std::pair<double, unsigned long long>, Task> tasks_;  // guarded by mu_
  unsigned long long seq_ = 0;                                         // guarded by mu_
  bool stopped_ = false;                                               // guarded by mu_
};

// Runs a program, draining both output pipes while it runs.
SpawnOutcome spawn_process(const std::string& executable, const std::vector<std::string>& args);

// "off", "on" or "mixed".
const char* check_state_text(CheckState state);

// Mount points directly below `folder` in a mountinfo text.
std::set<std::string> mount_points_below(const std::string& mountinfo, const std::string& folder);

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(LinuxOptions options);
  ~LinuxPlatform() override;

  MainLoop& loop() { return loop_; }
  void set_delegate(AppDelegate* d) { delegate_ = d; }
  bool running_flag() const { return button_running_; }
  // Writes a line to standard output (thread-safe).
  static void emit(const std::string& line);
  // Waits for background work and stops the watcher; call after the loop ended.
  void shutdown();

  void main_async(Task task) override { loop_.post(std::move(task)); }
  void main_after(double s, Task task) override { loop_.post_after(s, std::move(task)); }
  int start_repeating_timer(double interval, Task tick) override { return loop_.add_repeating(interval, std::move(tick)); }
  void stop_timer(int token) override { loop_.cancel_repeating(token); }
  void background(Task task) override;
  double monotonic_seconds() override { return MainLoop::now(); }
  SpawnOutcome spawn(const std::string& exe, const std::vector<std::string>& args) override {
    return spawn_process(exe, args);
  }
  void http_send(const HttpRequest& request, std::function<void(HttpResponse)> completion) override;
  void open_url(const std::string& url) override { opened(url); }
  void open_file(const std::string& path) override { opened(path); }
  int add_observer(VolumeNotification notification, Task handler) override;
  std::string notification_name(VolumeNotification notification) override;
  void remove_observer(int token) override;
  std::optional<std::vector<std::string>> list_directory(const std::string& path) override;
  bool file_exists(const std::string& path) override;
  bool is_executable_file(const std::string& path) override;
  std::optional<std::string> read_file(const std::string& path) override;
  bool make_dirs(const std::string& path, std::string* error) override;
  bool write_file_atomic(const std::string& path, const std::string& data, std::string* error) override;
  bool remove_file(const std::string& path) override;
  std::string home_dir() override;
  unsigned real_uid() override;
  std::optional<std::string> default_string(const std::string& key) override;
  void set_default_string(const std::string& key, const std::string& value) override;
  std::optional<std::string> bundle_identifier() override { return info_string("CFBundleIdentifier"); }
  std::optional<std::string> resources_dir() override;
  std::optional<std::string> executable_path() override;
  std::optional<std::string> info_string(const std::string& key) override;
  std::vector<std::string> process_arguments() override { return options_.arguments; }
  int running_instances(const std::string& identifier) override;
  bool login_item_service_available() override;
  LoginItemStatus login_item_status() override;
  std::optional<ServiceError> login_item_register() override;
  std::optional<ServiceError> login_item_unregister() override;
  void open_login_items_settings() override { opened("x-apple.systempreferences:com.apple.LoginItems-Settings.extension"); }
  void set_accessory_activation_policy() override {}
  void request_termination() override;
  void reply_to_termination(bool terminate) override;
  void attach_menu(const std::vector<MenuItem>& items) override;
  void update_menu_item(int index, const MenuItem& item) override;
  bool configure_status_button(bool running, const std::string& tool_tip) override;

 private:
  void opened(const std::string& target);
  void watch_mounts();
  void exit_app();

  const LinuxOptions options_;
  MainLoop loop_;
  AppDelegate* delegate_ = nullptr;
  bool terminating_ = false;  // main thread only
  bool button_running_ = false;
  int instance_lock_fd_ = -1;

  struct BackgroundThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex bg_mu_;
  std::vector<BackgroundThread> bg_threads_;  // guarded by bg_mu_; finished ones are joined on the next submit

  std::mutex obs_mu_;
  std::map<int, std::pair<VolumeNotification, Task>> observers_;  // guarded by obs_mu_
  int next_token_ = 1;                                     // guarded by obs_mu_
  std::thread watcher_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;  // guarded by watch_mu_
};

}  // namespace lumora::menubar
