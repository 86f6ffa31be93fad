// Must fail the syntax check: a menu action selector the delegate lacks.
#import "menubar/macos/MacPlatform.h"

SEL Fault() { return @selector(startAgentFromMenuu); }
