// A scripted platform for the delegate's tests: a fake clock drives the main
// queue, background work and HTTP answers run only when a test says so, and
// everything the app asks of the system is recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "menubar/core/app_delegate.h"
#include "menubar/core/platform.h"

namespace lumora::menubar::testing {

// Everything runs on the test's own thread: work is stored in public containers until the test
// calls advance(), run_background() or answer(). A test sets the public fields to script what the
// app sees and reads the recorded ones afterwards.
class FakePlatform : public Platform {
 public:
  // One main-queue entry. `due` is an absolute time on the fake clock; `seq` grows with each
  // submission and decides between equal due times, which gives the submission order the platform
  // promises.
  struct Timed {
    double due;
    std::uint64_t seq;
    Task task;
  };
  struct PendingHttp {
    HttpRequest request;
    std::function<void(HttpResponse)> completion;
  };

  // --- clock and queues
  double now = 0;
  std::vector<Timed> main_tasks;
  std::deque<Task> background_tasks;
  std::uint64_t seq = 0;

  // Due at once but not run here: the task waits for the next drain() or advance(), so the caller
  // finishes first, as on a real main queue.
  void main_async(Task task) override { main_tasks.push_back({now, seq++, std::move(task)}); }
  void main_after(double s, Task task) override { main_tasks.push_back({now + s, seq++, std::move(task)}); }
  void background(Task task) override { background_tasks.push_back(std::move(task)); }
  double monotonic_seconds() override { return now; }

  // Repeating timers keep to their schedule the way the platform's do.
  std::map<int, bool> timers;  // token -> live
  int next_timer = 1;
  // The tick sits behind a shared pointer because each firing hands it on to the next scheduled
  // entry; state kept inside the callable thus carries over between ticks.
  int start_repeating_timer(double interval, Task tick) override {
    const int token = next_timer++;
    timers[token] = true;
    schedule_tick(token, now + interval, interval, std::make_shared<Task>(std::move(tick)));
    return token;
  }
  // The entry already queued stays in main_tasks; it finds the flag false when it comes due and
  // ends the chain without ticking.
  void stop_timer(int token) override { timers[token] = false; }
  void schedule_tick(int token, double due, double interval, std::shared_ptr<Task> tick) {
    main_after(due - now, [this, token, due, interval, tick] {
      if (!timers[token]) return;
      // Queued before the tick runs, so the next due time rests on the clock at firing, and a tick
      // that stops its own timer still silences the entry. With interval 5, an entry due at 5 that
      // fires at 17 is next due at 20; 10 and 15 are skipped.
      schedule_tick(token, next_repeating_due(due, now, interval), interval, tick);
      (*tick)();
    });
  }
  // The machine sleeps for `seconds`: the clock moves on, nothing runs.
  void sleep_machine(double seconds) { now += seconds; }

  // Runs main-queue work due up to now + `seconds`, advancing the clock. A
  // task may move the clock itself, as work that holds the main thread does.
  void advance(double seconds) {
    // Fixed up front, because tasks may move `now` while the loop runs.
    const double target = now + seconds;
    for (;;) {
      // Searched afresh each round, since the task just run may have queued an earlier one.
      auto it = std::min_element(main_tasks.begin(), main_tasks.end(), [](const Timed& a, const Timed& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == main_tasks.end() || it->due > target) break;
      // After sleep_machine() a task can be overdue; the maximum keeps the clock from running
      // backwards to its due time.
      now = std::max(now, it->due);
      // Moved out and erased before the call: the task may push to main_tasks, which would
      // invalidate `it`.
      Task task = std::move(it->task);
      main_tasks.erase(it);
      task();
    }
    now = std::max(now, target);  // a task may have taken longer than the step
  }
  // Runs what is due now without moving the clock forward itself, including tasks that those tasks
  // post with main_async().
  void drain() { advance(0); }
  // Also runs work queued by the work itself. Results sent back through main_async() still need a
  // drain() afterwards.
  void run_background() {
    while (!background_tasks.empty()) {
      Task t = std::move(background_tasks.front());
      background_tasks.pop_front();
      t();
    }
  }

  // --- processes
  std::vector<std::vector<std::string>> spawned;  // executable, then arguments
  std::function<SpawnOutcome(const std::vector<std::string>&)> spawn_handler;
  // Records the command before the handler sees it. Without a handler the child counts as started,
  // with exit code 0 and no output.
  SpawnOutcome spawn(const std::string& exe, const std::vector<std::string>& args) override {
    std::vector<std::string> cmd{exe};
    cmd.insert(cmd.end(), args.begin(), args.end());
    spawned.push_back(cmd);
    if (spawn_handler) return spawn_handler(cmd);
    return SpawnOutcome{true, "", 0, "", ""};
  }

  // --- HTTP
  std::vector<PendingHttp> http_pending;
  std::vector<HttpRequest> http_sent;
  // Kept twice: http_sent is the lasting history, while http_pending loses the entry once it is
  // answered.
  void http_send(const HttpRequest& r, std::function<void(HttpResponse)> completion) override {
    http_sent.push_back(r);
    http_pending.push_back({r, std::move(completion)});
  }
  // Answers the oldest pending request whose URL ends with `suffix`.
  bool answer(const std::string& suffix, const HttpResponse& response) {
    for (auto it = http_pending.begin(); it != http_pending.end(); ++it) {
      const std::string& url = it->request.url;
      // The length test comes first because the subtraction is unsigned and would wrap for a URL
      // shorter than the suffix.
      if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
        auto completion = std::move(it->completion);
        // Erased before the completion runs, since that may send another request and so grow
        // http_pending under the iterator.
        http_pending.erase(it);
        completion(response);
        return true;
      }
    }
    // Nothing matched, so a test can assert that a request was really waiting.
    return false;
  }
  // Counts the unanswered requests only; sent_to() covers the answered ones as well.
  size_t pending_count(const std::string& suffix) const {
    return std::count_if(http_pending.begin(), http_pending.end(), [&](const PendingHttp& p) {
      const std::string& url = p.request.url;
      return url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }
  // Copies in sending order, so the last element is the latest request to that address.
  std::vector<HttpRequest> sent_to(const std::string& suffix) const {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : http_sent) {
      if (r.url.size() >= suffix.size() && r.url.compare(r.url.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    }
    return out;
  }

  // --- workspace
  std::vector<std::string> opened;  // "url:<address>" or "file:<path>"
  std::map<int, std::pair<VolumeNotification, Task>> observers;
  int next_token = 1;
  // An empty list stands for a folder without entries; set it to nullopt to make the listing fail.
  std::optional<std::vector<std::string>> volumes = std::vector<std::string>{};
  void open_url(const std::string& url) override { opened.push_back("url:" + url); }
  void open_file(const std::string& path) override { opened.push_back("file:" + path); }
  int add_observer(VolumeNotification which, Task handler) override {
    observers[next_token] = {which, std::move(handler)};
    return next_token++;
  }
  void remove_observer(int token) override { observers.erase(token); }
  std::string notification_name(VolumeNotification which) override { return standin_notification_name(which); }
  // Queues a copy of each matching handler instead of calling it, so delivery waits for drain(),
  // and removing the observer in between does not cancel it.
  void notify(VolumeNotification which) {
    for (auto& [token, entry] : observers) {
      if (entry.first == which) main_async(entry.second);
    }
  }
  // The path is ignored: whichever folder is asked for, the answer is `volumes`.
  std::optional<std::vector<std::string>> list_directory(const std::string&) override { return volumes; }

  // --- files
  std::map<std::string, std::string> files;
  std::set<std::string> executables;
  std::set<std::string> dirs;
  bool fail_dirs = false;
  bool file_exists(const std::string& p) override { return files.count(p) || dirs.count(p); }
  // A path needs an entry in both containers; listing it in `executables` alone does not make it
  // exist.
  bool is_executable_file(const std::string& p) override { return files.count(p) && executables.count(p); }
  std::optional<std::string> read_file(const std::string& p) override {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Records just the path given, not its parents, so file_exists() stays false for those.
  bool make_dirs(const std::string& p, std::string* error) override {
    if (fail_dirs) {
      *error = "You don't have permission to save the file.";
      return false;
    }
    dirs.insert(p);
    return true;
  }
  // Succeeds without looking at `dirs` or `fail_dirs`, so a missing folder does not stop a write
  // here.
  bool write_file_atomic(const std::string& p, const std::string& data, std::string*) override {
    files[p] = data;
    return true;
  }
  // True if there was such a file; folders in `dirs` are not touched.
  bool remove_file(const std::string& p) override { return files.erase(p) > 0; }
  std::string home_dir() override { return "/Users/ed"; }
  unsigned real_uid() override { return 501; }

  // --- defaults and bundle
  std::map<std::string, std::string> defaults;
  std::optional<std::string> bundle_id = std::string("com.keldra.agent.menu");
  int instances = 1;
  std::optional<std::string> resources = std::string("/Applications/LumoraAgent.app/Contents/Resources");
  std::optional<std::string> executable = std::string("/Applications/LumoraAgent.app/Contents/MacOS/LumoraAgent");
  std::map<std::string, std::string> info = {{"CFBundleVersion", "42"}};
  std::vector<std::string> args = {"/Applications/LumoraAgent.app/Contents/MacOS/LumoraAgent"};
  std::optional<std::string> default_string(const std::string& k) override {
    auto it = defaults.find(k);
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  void set_default_string(const std::string& k, const std::string& v) override { defaults[k] = v; }
  std::optional<std::string> bundle_identifier() override { return bundle_id; }
  std::optional<std::string> resources_dir() override { return resources; }
  std::optional<std::string> executable_path() override { return executable; }
  std::optional<std::string> info_string(const std::string& k) override {
    auto it = info.find(k);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> process_arguments() override { return args; }
  int running_instances(const std::string&) override { return instances; }

  // --- login-item service
  bool service_available = false;
  LoginItemStatus service_status = LoginItemStatus::notRegistered;
  std::optional<ServiceError> register_error;
  std::optional<ServiceError> unregister_error;
  LoginItemStatus status_after_register = LoginItemStatus::enabled;
  int registers = 0, unregisters = 0, settings_opened = 0;
  bool login_item_service_available() override { return service_available; }
  LoginItemStatus login_item_status() override { return service_status; }
  // On success the status becomes status_after_register, so a test can script a registration that
  // still needs approval. With register_error set, the status stays as it was, but the attempt is
  // counted.
  std::optional<ServiceError> login_item_register() override {
    ++registers;
    if (!register_error) service_status = status_after_register;
    return register_error;
  }
  std::optional<ServiceError> login_item_unregister() override {
    ++unregisters;
    if (!unregister_error) service_status = LoginItemStatus::notRegistered;
    return unregister_error;
  }
  void open_login_items_settings() override { ++settings_opened; }

  // --- application: behaves like the application object, which asks the
  // delegate and exits on "now" or on a positive reply.
  AppDelegate* delegate = nullptr;
  int termination_requests = 0;
  bool terminated = false;
  bool accessory = false;
  std::vector<bool> replies;
  void set_accessory_activation_policy() override { accessory = true; }
  // Counted even when nothing follows. Any answer but `now` leaves the app running until
  // reply_to_termination(true).
  void request_termination() override {
    ++termination_requests;
    if (!delegate || terminated) return;
    if (delegate->applicationShouldTerminate() == TerminateReply::now) exit_app();
  }
  void reply_to_termination(bool t) override {
    replies.push_back(t);
    if (t) exit_app();
  }
  // The delegate is told first, so `terminated` is still false during its last call. `delegate`
  // must be set by then.
  void exit_app() {
    delegate->applicationWillTerminate();
    terminated = true;
  }

  // --- status item
  std::vector<MenuItem> menu;
  bool has_button = true;
  std::vector<std::pair<bool, std::string>> buttons;  // running flag, tool tip
  void attach_menu(const std::vector<MenuItem>& items) override { menu = items; }
  // at() throws for an index outside the attached menu, so a wrong index fails the test, and so
  // does an update before attach_menu().
  void update_menu_item(int i, const MenuItem& item) override { menu.at(static_cast<size_t>(i)) = item; }
  // Without a button nothing is recorded, so `buttons` holds the successful updates in order.
  bool configure_status_button(bool running, const std::string& tip) override {
    if (!has_button) return false;
    buttons.emplace_back(running, tip);
    return true;
  }
};

// Pass nullopt for a response without a body; an empty string is a body that is present but has no
// bytes.
inline HttpResponse http(int status, std::optional<std::string> body) {
  HttpResponse r;
  r.has_response = true;
  r.is_http = true;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Leaves has_response false, so status and body carry no meaning.
inline HttpResponse transport_error(const std::string& text = "Could not connect to the server.") {
  HttpResponse r;
  r.transport_error = true;
  r.error_description = text;
  return r;
}

}  // namespace lumora::menubar::testing
