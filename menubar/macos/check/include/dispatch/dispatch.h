/*
 * Declares opaque queue and group handles, the block type, and the calls that submit a block at
 * once, after a delay or as part of a group that can be waited for. There are no function bodies,
 * so code can be compiled against it but not linked.
 */
#pragma once
// Declaration-only stand-in for the syntax check of the macOS shell: the
// part of libdispatch the app uses (queues, delayed work, groups).
#include <stdint.h>

typedef struct lumora_dispatch_queue_s* dispatch_queue_t;
typedef struct lumora_dispatch_group_s* dispatch_group_t;
typedef uint64_t dispatch_time_t;
typedef void (^dispatch_block_t)(void);
typedef long dispatch_queue_priority_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif

typedef enum {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
} qos_class_t;

#ifdef __cplusplus
extern "C" {
#endif
dispatch_queue_t dispatch_get_main_queue(void);
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// The delta is in nanoseconds: half a second from now is dispatch_time(DISPATCH_TIME_NOW,
// NSEC_PER_SEC / 2), a delta of 500000000.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_group_t dispatch_group_create(void);
void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);
#ifdef __cplusplus
}
#endif
