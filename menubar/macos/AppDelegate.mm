// The application delegate: owns the platform and the portable core and
// forwards AppKit's delegate calls and the menu actions to it.
#import "menubar/macos/MacPlatform.h"

#include "menubar/core/app_logger.h"

using lumora::menubar::AppConfig;
using lumora::menubar::AppLogger;
using lumora::menubar::TerminateReply;

@implementation AppDelegate {
  std::unique_ptr<MacPlatform> _platform;
  std::unique_ptr<lumora::menubar::AppDelegate> _core;
}

- (instancetype)init {
  self = [super init];
  if (self) {
    _platform = std::make_unique<MacPlatform>(self);
    _core = std::make_unique<lumora::menubar::AppDelegate>(*_platform, AppLogger::shared(),
                                                           AppConfig::forWebHost(LUMORA_MENUBAR_WEB_HOST));
  }
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  _core->applicationDidFinishLaunching();
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return _core->applicationShouldTerminate() == TerminateReply::now ? NSTerminateNow : NSTerminateLater;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  _core->applicationWillTerminate();
  AppLogger::shared().flush();
}

- (void)startAgentFromMenu { _core->startAgentFromMenu(); }
- (void)stopAgentFromMenu { _core->stopAgentFromMenu(); }
- (void)openCloudAdmin { _core->openCloudAdmin(); }
- (void)openAgentUpdatePage { _core->openAgentUpdatePage(); }
- (void)openLocalAdmin { _core->openLocalAdmin(); }
- (void)openGettingStarted { _core->openGettingStarted(); }
- (void)openStartupStatus { _core->openStartupStatus(); }
- (void)openLogs { _core->openLogs(); }
- (void)toggleRunAtStartup { _core->toggleRunAtStartup(); }
- (void)quitApp { _core->quitApp(); }
- (void)refreshHealthTimerFired { _core->refreshHealthTimerFired(); }

@end
