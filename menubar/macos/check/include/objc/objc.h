/*
 * Supplies the object, class, selector and method-pointer types and the BOOL and nil constants
 * that Objective-C headers build on.
 */
#pragma once
// Declaration-only stand-in: the Objective-C runtime's basic types.
#include <stddef.h>
#include <stdint.h>
#ifndef __GNU_LIBOBJC__
#define __GNU_LIBOBJC__ 20110608
#endif
typedef struct objc_class *Class;
typedef struct objc_object { Class isa; } *id;
typedef struct objc_selector *SEL;
typedef id (*IMP)(id, SEL, ...);
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#ifndef nil
#define nil __null
#endif
#ifndef Nil
#define Nil __null
#endif
