#pragma once
// Declaration-only stand-ins for the syntax check of the macOS shell against
// GNUstep: what the app uses from AppKit and Foundation that GNUstep's
// headers lack, declared the way the app calls it.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

@interface NSStatusItem (LumoraCheck)
@property(readonly, strong) NSStatusBarButton* button;
@end

@interface NSImage (LumoraCheck)
- (void)setTemplate:(BOOL)isTemplate;
- (BOOL)isTemplate;
+ (NSImage*)imageWithSize:(NSSize)size flipped:(BOOL)drawingHandlerShouldBeCalledWithFlippedContext
           drawingHandler:(BOOL (^)(NSRect dstRect))drawingHandler;
@end

@interface NSApplication (LumoraCheck)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSTask (LumoraCheck)
@property(copy) NSURL* executableURL;
- (BOOL)launchAndReturnError:(NSError**)error;
@end

#if !GS_HAVE_NSURLSESSION
@interface NSURLSessionTask : NSObject
- (void)resume;
@end

@interface NSURLSessionDataTask : NSURLSessionTask
@end

@interface NSURLSession : NSObject
@end
#endif

@interface NSURLSession (LumoraCheck)
+ (NSURLSession*)sharedSession;
- (NSURLSessionDataTask*)dataTaskWithRequest:(NSURLRequest*)request
                           completionHandler:(void (^)(NSData* data, NSURLResponse* response, NSError* error))handler;
@end

@interface NSMenu (LumoraCheck)
- (void)removeAllItems;
@end

extern NSString* const NSWorkspaceDidRenameVolumeNotification;

static const NSLineCapStyle NSLineCapStyleRound = NSRoundLineCapStyle;
static const NSLineJoinStyle NSLineJoinStyleRound = NSRoundLineJoinStyle;
