// Must fail the syntax check: text passed where a URL is expected.
#import "menubar/macos/MacPlatform.h"

void Fault() { [[NSWorkspace sharedWorkspace] openURL:@"http://127.0.0.1:8787/"]; }
