// Must fail the syntax check: a selector that no class declares.
#import "menubar/macos/MacPlatform.h"

void Fault(NSBezierPath* path) { [path lineToPiont:NSMakePoint(1, 1)]; }
