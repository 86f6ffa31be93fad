// The small platform interface the menu-bar app's core is written against.
//
// Everything the app needs from the operating system goes through one
// `Platform` object: the main queue and its delayed work, a background queue,
// a monotonic clock, child processes, an HTTP client, the workspace (opening
// pages, volume notifications, folder listing), files, user defaults, bundle
// information, the login-item service, the application object and the status
// item with its menu.
//
// Threading contract: `main_async` and `main_after` run their work on the one
// main thread, in submission order for equal due times. `background` and the
// completion of `http_send` run on other threads; the core moves back to the
// main queue before it touches any state. Every other operation is called on
// the main thread only, except `spawn`, which may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::menubar {

using Task = std::function<void()>;

// What a child process gave back. `launched` false means the program could
// not be started at all; `launch_error` then describes why. Outputs are the
// raw bytes the child wrote.
struct SpawnOutcome {
  bool launched = false;
  std::string launch_error;
  int exit_code = 0;
  std::string out;
  std::string err;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 60.0;
  bool ignore_local_cache = true;
};

// The answer of one request, as a URL session reports it: a transport error
// (with its description), or a response, which may or may not be HTTP, with
// an optional body.
struct HttpResponse {
  bool transport_error = false;
  std::string error_description;
  bool has_response = false;
  bool is_http = false;
  int status = 0;
  std::optional<std::string> body;
};

// An error reported by the login-item service.
struct ServiceError {
  std::string domain;
  long code = 0;
  std::string message;
};

// Status values of the login-item service for the main app.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Check state of a menu item.
enum class CheckState { off, on, mixed };

// The workspace notifications about volumes that the app watches.
enum class VolumeNotification { didMount, didUnmount, didRenameVolume };

// The names AppKit gives these notifications, for platforms without AppKit
// (the Mac platform takes them from AppKit's own constants).
inline std::string standin_notification_name(VolumeNotification notification) {
  switch (notification) {
    case VolumeNotification::didMount:
      return "NSWorkspaceDidMountNotification";
    case VolumeNotification::didUnmount:
      return "NSWorkspaceDidUnmountNotification";
    case VolumeNotification::didRenameVolume:
      break;
  }
  return "NSWorkspaceDidRenameVolumeNotification";
}

// When a repeating timer that was due at `scheduled` and fires at `now` is due
// next: the first point of its schedule after `now`. Points missed while the
// machine slept or the main thread was busy are skipped, never caught up.
inline double next_repeating_due(double scheduled, double now, double interval) {
  double next = scheduled + interval;
  if (next <= now) next += interval * (static_cast<long long>((now - next) / interval) + 1);
  return next;
}

struct MenuItem {
  bool separator = false;
  std::string title;
  std::string action;  // selector name; empty for no action
  bool enabled = true;
  CheckState state = CheckState::off;
  bool hidden = false;  // not shown in the menu at all
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- queues and clocks
  virtual void main_async(Task task) = 0;
  virtual void main_after(double seconds, Task task) = 0;
  virtual void background(Task task) = 0;  // the global user-initiated queue
  virtual double monotonic_seconds() = 0;
  // A repeating timer on the main queue, first due `interval` seconds from
  // now. It keeps to its schedule without catching up: after a sleep or a
  // busy main thread it fires once and then at the next point of the
  // schedule (see `next_repeating_due`). Returns a token for `stop_timer`.
  virtual int start_repeating_timer(double interval, Task tick) = 0;
  virtual void stop_timer(int token) = 0;

  // --- child processes: blocks until the child has exited, draining both
  // output pipes while it runs. Inherits environment, folder and input.
  virtual SpawnOutcome spawn(const std::string& executable, const std::vector<std::string>& args) = 0;

  // --- HTTP: `completion` runs once, on a thread other than the main one.
  virtual void http_send(const HttpRequest& request, std::function<void(HttpResponse)> completion) = 0;

  // --- workspace
  // Hands a web address, a file or a folder to the system's default handler.
  virtual void open_url(const std::string& url) = 0;
  virtual void open_file(const std::string& path) = 0;
  // Registers `handler` for a workspace notification; delivery is on the
  // main queue. Returns a token for `remove_observer`.
  virtual int add_observer(VolumeNotification notification, Task handler) = 0;
  // The notification's name as the system spells it.
  virtual std::string notification_name(VolumeNotification notification) = 0;
  virtual void remove_observer(int token) = 0;
  // Entry names of a folder (hidden ones included), nullopt when it cannot
  // be listed.
  virtual std::optional<std::vector<std::string>> list_directory(const std::string& path) = 0;

  // --- files
  virtual bool file_exists(const std::string& path) = 0;
  virtual bool is_executable_file(const std::string& path) = 0;
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
  // Creates `path` with all missing parents; false with `error` set on failure.
  virtual bool make_dirs(const std::string& path, std::string* error) = 0;
  // Writes aside and moves into place; false with `error` set on failure.
  virtual bool write_file_atomic(const std::string& path, const std::string& data, std::string* error) = 0;
  virtual bool remove_file(const std::string& path) = 0;
  virtual std::string home_dir() = 0;
  virtual unsigned real_uid() = 0;

  // --- user defaults (text values only)
  virtual std::optional<std::string> default_string(const std::string& key) = 0;
  virtual void set_default_string(const std::string& key, const std::string& value) = 0;

  // --- bundle and process
  virtual std::optional<std::string> bundle_identifier() = 0;
  virtual std::optional<std::string> resources_dir() = 0;
  virtual std::optional<std::string> executable_path() = 0;
  // Text value of the information dictionary; nullopt when absent or not text.
  virtual std::optional<std::string> info_string(const std::string& key) = 0;
  virtual std::vector<std::string> process_arguments() = 0;
  // Running applications with `identifier`, this process included.
  virtual int running_instances(const std::string& identifier) = 0;

  // --- login-item service (present from macOS 13 on)
  virtual bool login_item_service_available() = 0;
  virtual LoginItemStatus login_item_status() = 0;
  virtual std::optional<ServiceError> login_item_register() = 0;
  virtual std::optional<ServiceError> login_item_unregister() = 0;
  virtual void open_login_items_settings() = 0;

  // --- application
  virtual void set_accessory_activation_policy() = 0;
  // Asks the application to terminate; it will consult the delegate.
  virtual void request_termination() = 0;
  // Answers a termination request that was answered "later".
  virtual void reply_to_termination(bool terminate) = 0;

  // --- status item and menu
  virtual void attach_menu(const std::vector<MenuItem>& items) = 0;
  virtual void update_menu_item(int index, const MenuItem& item) = 0;
  // Sets the status button's image (drawn for `running`), image-only
  // position, empty title, not drawn disabled, and the tool tip. False when
  // the status item has no button.
  virtual bool configure_status_button(bool running, const std::string& tool_tip) = 0;
};

}  // namespace lumora::menubar
