// The platform interface on AppKit, Foundation, libdispatch and
// ServiceManagement (linked weakly; used from macOS 13 on only).
#import "menubar/macos/MacPlatform.h"

#import <ServiceManagement/ServiceManagement.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <chrono>

using lumora::menubar::CheckState;
using lumora::menubar::HttpRequest;
using lumora::menubar::HttpResponse;
using lumora::menubar::LoginItemStatus;
using lumora::menubar::MenuItem;
using lumora::menubar::ServiceError;
using lumora::menubar::SpawnOutcome;
using lumora::menubar::Task;
using lumora::menubar::VolumeNotification;

namespace {

NSString* ToNS(const std::string& s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding] ?: @"";
}

std::string FromNS(NSString* s) {
  const char* utf8 = s.UTF8String;
  return utf8 ? std::string(utf8) : std::string();
}

std::string FromData(NSData* data) {
  return data.length ? std::string(static_cast<const char*>(data.bytes), data.length) : std::string();
}

ServiceError ToServiceError(NSError* error) {
  return ServiceError{FromNS(error.domain), static_cast<long>(error.code), FromNS(error.localizedDescription)};
}

NSControlStateValue ToControlState(CheckState state) {
  switch (state) {
    case CheckState::on:
      return NSControlStateValueOn;
    case CheckState::mixed:
      return NSControlStateValueMixed;
    default:
      return NSControlStateValueOff;
  }
}

// The selector of each menu action, checked by the compiler.
SEL SelectorForAction(const std::string& action) {
  static const std::pair<const char*, SEL> kSelectors[] = {
      {"startAgentFromMenu", @selector(startAgentFromMenu)},
      {"stopAgentFromMenu", @selector(stopAgentFromMenu)},
      {"openCloudAdmin", @selector(openCloudAdmin)},
      {"openAgentUpdatePage", @selector(openAgentUpdatePage)},
      {"openLocalAdmin", @selector(openLocalAdmin)},
      {"openGettingStarted", @selector(openGettingStarted)},
      {"openStartupStatus", @selector(openStartupStatus)},
      {"openLogs", @selector(openLogs)},
      {"toggleRunAtStartup", @selector(toggleRunAtStartup)},
      {"quitApp", @selector(quitApp)},
  };
  for (const auto& [name, selector] : kSelectors) {
    if (action == name) return selector;
  }
  return nullptr;
}

void ApplyItem(NSMenuItem* menuItem, const MenuItem& item) {
  menuItem.title = ToNS(item.title);
  menuItem.enabled = item.enabled;
  menuItem.state = ToControlState(item.state);
  [menuItem setValue:@(item.hidden) forKey:@"hidden"];
}

}  // namespace

MacPlatform::MacPlatform(AppDelegate* owner)
    : owner_(owner),
      statusItem_([[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength]),
      menu_([[NSMenu alloc] init]),
      items_([NSMutableArray array]),
      observers_([NSMutableDictionary dictionary]),
      timers_([NSMutableDictionary dictionary]) {}

MacPlatform::~MacPlatform() {
  for (NSTimer* timer in timers_.allValues) [timer invalidate];
}

void MacPlatform::main_async(Task task) {
  dispatch_async(dispatch_get_main_queue(), ^{
    task();
  });
}

void MacPlatform::main_after(double seconds, Task task) {
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(seconds * NSEC_PER_SEC)),
                 dispatch_get_main_queue(), ^{
                   task();
                 });
}

void MacPlatform::background(Task task) {
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    task();
  });
}

double MacPlatform::monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int MacPlatform::start_repeating_timer(double interval, Task tick) {
  // NSTimer skips the firings it missed while the Mac slept or the main
  // thread was busy and fires once, late, instead.
  NSTimer* timer = [NSTimer scheduledTimerWithTimeInterval:interval
                                                   repeats:YES
                                                     block:^(NSTimer* fired) {
                                                       (void)fired;
                                                       tick();
                                                     }];
  const int token = nextTimer_++;
  timers_[@(token)] = timer;
  return token;
}

void MacPlatform::stop_timer(int token) {
  [timers_[@(token)] invalidate];
  [timers_ removeObjectForKey:@(token)];
}

SpawnOutcome MacPlatform::spawn(const std::string& executable, const std::vector<std::string>& args) {
  SpawnOutcome outcome;
  NSTask* task = [[NSTask alloc] init];
  task.executableURL = [NSURL fileURLWithPath:ToNS(executable)];
  NSMutableArray<NSString*>* arguments = [NSMutableArray array];
  for (const std::string& a : args) [arguments addObject:ToNS(a)];
  task.arguments = arguments;
  NSPipe* outPipe = [NSPipe pipe];
  NSPipe* errPipe = [NSPipe pipe];
  task.standardOutput = outPipe;
  task.standardError = errPipe;
  NSError* error = nil;
  if (![task launchAndReturnError:&error]) {
    outcome.launch_error = FromNS(error.localizedDescription);
    return outcome;
  }
  outcome.launched = true;
  // Standard error is drained on another thread while standard output is
  // read here, so a child filling either pipe never blocks.
  __block NSData* errData = nil;
  dispatch_group_t group = dispatch_group_create();
  dispatch_group_async(group, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), ^{
    errData = [errPipe.fileHandleForReading readDataToEndOfFile];
  });
  NSData* outData = [outPipe.fileHandleForReading readDataToEndOfFile];
  dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
  [task waitUntilExit];
  outcome.exit_code = task.terminationStatus;
  outcome.out = FromData(outData);
  outcome.err = FromData(errData);
  return outcome;
}

void MacPlatform::http_send(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
  NSURL* url = [NSURL URLWithString:ToNS(request.url)];
  NSMutableURLRequest* urlRequest =
      [NSMutableURLRequest requestWithURL:url
                              cachePolicy:(request.ignore_local_cache ? NSURLRequestReloadIgnoringLocalCacheData
                                                                      : NSURLRequestUseProtocolCachePolicy)
                          timeoutInterval:request.timeout_seconds];
  urlRequest.HTTPMethod = ToNS(request.method);
  for (const auto& [name, value] : request.headers) [urlRequest setValue:ToNS(value) forHTTPHeaderField:ToNS(name)];
  if (!request.body.empty()) urlRequest.HTTPBody = [NSData dataWithBytes:request.body.data() length:request.body.size()];
  NSURLSessionDataTask* dataTask =
      [[NSURLSession sharedSession] dataTaskWithRequest:urlRequest
                                      completionHandler:^(NSData* data, NSURLResponse* response, NSError* error) {
                                        HttpResponse answer;
                                        if (error != nil) {
                                          answer.transport_error = true;
                                          answer.error_description = FromNS(error.localizedDescription);
                                        } else if (response != nil) {
                                          answer.has_response = true;
                                          if ([response isKindOfClass:[NSHTTPURLResponse class]]) {
                                            answer.is_http = true;
                                            answer.status = static_cast<int>(((NSHTTPURLResponse*)response).statusCode);
                                          }
                                          if (data != nil) answer.body = FromData(data);
                                        }
                                        completion(answer);
                                      }];
  [dataTask resume];
}

void MacPlatform::open_url(const std::string& url) {
  NSURL* target = [NSURL URLWithString:ToNS(url)];
  if (target != nil) [[NSWorkspace sharedWorkspace] openURL:target];
}

void MacPlatform::open_file(const std::string& path) {
  [[NSWorkspace sharedWorkspace] openURL:[NSURL fileURLWithPath:ToNS(path)]];
}

namespace {

NSNotificationName NotificationName(VolumeNotification notification) {
  switch (notification) {
    case VolumeNotification::didMount:
      return NSWorkspaceDidMountNotification;
    case VolumeNotification::didUnmount:
      return NSWorkspaceDidUnmountNotification;
    case VolumeNotification::didRenameVolume:
      break;
  }
  return NSWorkspaceDidRenameVolumeNotification;
}

}  // namespace

std::string MacPlatform::notification_name(VolumeNotification notification) {
  return FromNS(NotificationName(notification));
}

int MacPlatform::add_observer(VolumeNotification notification, Task handler) {
  id token = [[[NSWorkspace sharedWorkspace] notificationCenter] addObserverForName:NotificationName(notification)
                                                                             object:nil
                                                                              queue:[NSOperationQueue mainQueue]
                                                                         usingBlock:^(NSNotification* note) {
                                                                           (void)note;
                                                                           handler();
                                                                         }];
  const int key = nextToken_++;
  observers_[@(key)] = token;
  return key;
}

void MacPlatform::remove_observer(int token) {
  id observer = observers_[@(token)];
  if (observer == nil) return;
  [[[NSWorkspace sharedWorkspace] notificationCenter] removeObserver:observer];
  [observers_ removeObjectForKey:@(token)];
}

std::optional<std::vector<std::string>> MacPlatform::list_directory(const std::string& path) {
  NSError* error = nil;
  NSArray<NSString*>* names = [[NSFileManager defaultManager] contentsOfDirectoryAtPath:ToNS(path) error:&error];
  if (names == nil) return std::nullopt;
  std::vector<std::string> out;
  for (NSString* name in names) out.push_back(FromNS(name));
  return out;
}

bool MacPlatform::file_exists(const std::string& path) {
  return [[NSFileManager defaultManager] fileExistsAtPath:ToNS(path)];
}

bool MacPlatform::is_executable_file(const std::string& path) {
  return [[NSFileManager defaultManager] isExecutableFileAtPath:ToNS(path)];
}

std::optional<std::string> MacPlatform::read_file(const std::string& path) {
  NSData* data = [NSData dataWithContentsOfFile:ToNS(path)];
  if (data == nil) return std::nullopt;
  return FromData(data);
}

bool MacPlatform::make_dirs(const std::string& path, std::string* error) {
  NSError* e = nil;
  if ([[NSFileManager defaultManager] createDirectoryAtPath:ToNS(path)
                                withIntermediateDirectories:YES
                                                 attributes:nil
                                                      error:&e]) {
    return true;
  }
  if (error) *error = FromNS(e.localizedDescription);
  return false;
}

bool MacPlatform::write_file_atomic(const std::string& path, const std::string& data, std::string* error) {
  NSError* e = nil;
  NSData* bytes = [NSData dataWithBytes:data.data() length:data.size()];
  if ([bytes writeToFile:ToNS(path) options:NSDataWritingAtomic error:&e]) return true;
  if (error) *error = FromNS(e.localizedDescription);
  return false;
}

bool MacPlatform::remove_file(const std::string& path) {
  return [[NSFileManager defaultManager] removeItemAtPath:ToNS(path) error:nil];
}

std::string MacPlatform::home_dir() { return FromNS(NSHomeDirectory()); }

unsigned MacPlatform::real_uid() { return static_cast<unsigned>(getuid()); }

std::optional<std::string> MacPlatform::default_string(const std::string& key) {
  NSString* value = [[NSUserDefaults standardUserDefaults] stringForKey:ToNS(key)];
  if (value == nil) return std::nullopt;
  return FromNS(value);
}

void MacPlatform::set_default_string(const std::string& key, const std::string& value) {
  [[NSUserDefaults standardUserDefaults] setObject:ToNS(value) forKey:ToNS(key)];
}

std::optional<std::string> MacPlatform::bundle_identifier() {
  NSString* identifier = [NSBundle mainBundle].bundleIdentifier;
  if (identifier == nil) return std::nullopt;
  return FromNS(identifier);
}

std::optional<std::string> MacPlatform::resources_dir() {
  NSURL* url = [NSBundle mainBundle].resourceURL;
  if (url == nil) return std::nullopt;
  return FromNS(url.path);
}

std::optional<std::string> MacPlatform::executable_path() {
  NSURL* url = [NSBundle mainBundle].executableURL;
  if (url == nil) return std::nullopt;
  return FromNS(url.path);
}

std::optional<std::string> MacPlatform::info_string(const std::string& key) {
  id value = [[NSBundle mainBundle].infoDictionary objectForKey:ToNS(key)];
  if (![value isKindOfClass:[NSString class]]) return std::nullopt;
  return FromNS((NSString*)value);
}

std::vector<std::string> MacPlatform::process_arguments() {
  std::vector<std::string> out;
  for (NSString* arg in [NSProcessInfo processInfo].arguments) out.push_back(FromNS(arg));
  return out;
}

int MacPlatform::running_instances(const std::string& identifier) {
  return static_cast<int>([NSRunningApplication runningApplicationsWithBundleIdentifier:ToNS(identifier)].count);
}

bool MacPlatform::login_item_service_available() {
  if (@available(macOS 13.0, *)) return true;
  return false;
}

LoginItemStatus MacPlatform::login_item_status() {
  if (@available(macOS 13.0, *)) {
    switch ([SMAppService mainAppService].status) {
      case SMAppServiceStatusEnabled:
        return LoginItemStatus::enabled;
      case SMAppServiceStatusRequiresApproval:
        return LoginItemStatus::requiresApproval;
      case SMAppServiceStatusNotFound:
        return LoginItemStatus::notFound;
      default:
        return LoginItemStatus::notRegistered;
    }
  }
  return LoginItemStatus::notRegistered;
}

std::optional<ServiceError> MacPlatform::login_item_register() {
  if (@available(macOS 13.0, *)) {
    NSError* error = nil;
    if ([[SMAppService mainAppService] registerAndReturnError:&error]) return std::nullopt;
    return ToServiceError(error);
  }
  return ServiceError{"", 0, "The login-item service needs macOS 13."};
}

std::optional<ServiceError> MacPlatform::login_item_unregister() {
  if (@available(macOS 13.0, *)) {
    NSError* error = nil;
    if ([[SMAppService mainAppService] unregisterAndReturnError:&error]) return std::nullopt;
    return ToServiceError(error);
  }
  return ServiceError{"", 0, "The login-item service needs macOS 13."};
}

void MacPlatform::open_login_items_settings() {
  if (@available(macOS 13.0, *)) [SMAppService openSystemSettingsLoginItems];
}

void MacPlatform::set_accessory_activation_policy() {
  [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
}

void MacPlatform::request_termination() { [NSApp terminate:nil]; }

void MacPlatform::reply_to_termination(bool terminate) { [NSApp replyToApplicationShouldTerminate:terminate]; }

void MacPlatform::attach_menu(const std::vector<MenuItem>& items) {
  menu_.autoenablesItems = NO;
  [items_ removeAllObjects];
  [menu_ removeAllItems];
  for (const MenuItem& item : items) {
    NSMenuItem* menuItem = nil;
    if (item.separator) {
      menuItem = (NSMenuItem*)[NSMenuItem separatorItem];
    } else {
      menuItem = [[NSMenuItem alloc] initWithTitle:ToNS(item.title)
                                            action:SelectorForAction(item.action)
                                     keyEquivalent:@""];
      if (!item.action.empty()) menuItem.target = owner_;
      ApplyItem(menuItem, item);
    }
    [items_ addObject:menuItem];
    [menu_ addItem:menuItem];
  }
  statusItem_.menu = menu_;
}

void MacPlatform::update_menu_item(int index, const MenuItem& item) {
  if (index < 0 || static_cast<NSUInteger>(index) >= items_.count || item.separator) return;
  ApplyItem(items_[static_cast<NSUInteger>(index)], item);
}

bool MacPlatform::configure_status_button(bool running, const std::string& tool_tip) {
  NSStatusBarButton* button = statusItem_.button;
  if (button == nil) return false;
  button.image = LumoraMakeBrandStatusImage(running);
  button.imagePosition = NSImageOnly;
  button.title = @"";
  button.appearsDisabled = NO;
  button.toolTip = ToNS(tool_tip);
  return true;
}
