// The menu-bar app's platform on AppKit, Foundation, libdispatch and
// ServiceManagement. Everything with behaviour lives in the portable core;
// this file only forwards to the system.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <memory>

#include "menubar/core/app_delegate.h"
#include "menubar/core/platform.h"

// Declared early because the constructor and owner_ need the name before the @interface at the
// end. This Objective-C class is a different type from the portable lumora::menubar::AppDelegate.
@class AppDelegate;

// The status image: 18 by 18 points, not flipped, not a template image.
NSImage* LumoraMakeBrandStatusImage(BOOL running);

// Implements the portable core's Platform interface, so each override's signature has to follow
// that interface. C++ types cross this boundary, and the AppKit objects stay in the private
// fields.
class MacPlatform final : public lumora::menubar::Platform {
 public:
  // `owner` is the target of the menu actions (held weakly).
  explicit MacPlatform(AppDelegate* owner);
  ~MacPlatform() override;

  void main_async(lumora::menubar::Task task) override;
  void main_after(double seconds, lumora::menubar::Task task) override;
  void background(lumora::menubar::Task task) override;
  double monotonic_seconds() override;
  int start_repeating_timer(double interval, lumora::menubar::Task tick) override;
  void stop_timer(int token) override;
  // The exit code and both outputs come back as the return value, so the caller waits for the
  // child to end. Calling this on the main thread would hold up the menu.
  lumora::menubar::SpawnOutcome spawn(const std::string& executable, const std::vector<std::string>& args) override;
  // The response arrives through the completion, not the return value, so what it captures must
  // outlive this call.
  void http_send(const lumora::menubar::HttpRequest& request,
                 std::function<void(lumora::menubar::HttpResponse)> completion) override;
  void open_url(const std::string& url) override;
  void open_file(const std::string& path) override;
  int add_observer(lumora::menubar::VolumeNotification notification, lumora::menubar::Task handler) override;
  std::string notification_name(lumora::menubar::VolumeNotification notification) override;
  void remove_observer(int token) override;
  // The optional lets a caller tell a folder that could not be listed from one that is empty.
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
  std::optional<std::string> bundle_identifier() override;
  std::optional<std::string> resources_dir() override;
  std::optional<std::string> executable_path() override;
  std::optional<std::string> info_string(const std::string& key) override;
  std::vector<std::string> process_arguments() override;
  int running_instances(const std::string& identifier) override;
  bool login_item_service_available() override;
  lumora::menubar::LoginItemStatus login_item_status() override;
  // An empty result means there was no error, the reverse of the bool methods, where true is
  // success.
  std::optional<lumora::menubar::ServiceError> login_item_register() override;
  std::optional<lumora::menubar::ServiceError> login_item_unregister() override;
  void open_login_items_settings() override;
  void set_accessory_activation_policy() override;
  void request_termination() override;
  // AppKit keeps a quit that was answered with "terminate later" pending until this reply; false
  // calls the quit off.
  void reply_to_termination(bool terminate) override;
  void attach_menu(const std::vector<lumora::menubar::MenuItem>& items) override;
  // The index refers to the list handed to attach_menu, so that call has to come first.
  void update_menu_item(int index, const lumora::menubar::MenuItem& item) override;
  bool configure_status_button(bool running, const std::string& tool_tip) override;

 private:
  // Weak, so the platform does not keep its owner alive; it reads as nil once the owner is gone.
  __weak AppDelegate* owner_;
  NSStatusItem* statusItem_;
  NSMenu* menu_;
  NSMutableArray<NSMenuItem*>* items_;
  NSMutableDictionary<NSNumber*, id>* observers_;
  // Observers and timers count separately, so the same number can stand for one of each. A token
  // is valid only for the remove or stop method that matches its origin.
  int nextToken_ = 1;
  NSMutableDictionary<NSNumber*, NSTimer*>* timers_;
  int nextTimer_ = 1;
};

@interface AppDelegate : NSObject <NSApplicationDelegate>
- (void)startAgentFromMenu;
- (void)stopAgentFromMenu;
- (void)openCloudAdmin;
- (void)openAgentUpdatePage;
- (void)openLocalAdmin;
- (void)openGettingStarted;
- (void)openStartupStatus;
- (void)openLogs;
- (void)toggleRunAtStartup;
- (void)quitApp;
- (void)refreshHealthTimerFired;
@end
