// Must fail the syntax check: a completion handler of the wrong shape.
#import "menubar/macos/MacPlatform.h"

void Fault(NSURLRequest* request) {
  [[NSURLSession sharedSession] dataTaskWithRequest:request completionHandler:^(NSData* data, NSError* error) {}];
}
