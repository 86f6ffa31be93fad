/*
 * Declares the C functions for looking up classes, methods, instance variables, properties and
 * protocols at run time, and for changing or creating classes. Classes and objects come from the
 * types in objc/objc.h; the other handles are pointers to structs left incomplete, so callers can
 * only pass them back to these functions.
 */
#pragma once
// Declaration-only stand-in: the Objective-C runtime functions the Foundation
// headers refer to.
#include <objc/objc.h>
typedef struct objc_ivar *Ivar;
typedef struct objc_method *Method;
typedef struct objc_category *Category;
typedef struct objc_property *objc_property_t;
#ifdef __OBJC__
// In Objective-C, Protocol is a class, so it is declared as one. Plain C or C++ has no @class, and
// there it becomes another name for objc_object, which makes Protocol* and id the same type.
@class Protocol;
#else
typedef struct objc_object Protocol;
#endif
struct objc_method_description { SEL name; const char *types; };
typedef struct { const char *name; const char *value; } objc_property_attribute_t;
#ifdef __cplusplus
extern "C" {
#endif
const char *class_getName(Class);
Class class_getSuperclass(Class);
BOOL class_isMetaClass(Class);
size_t class_getInstanceSize(Class);
Method class_getInstanceMethod(Class, SEL);
Method class_getClassMethod(Class, SEL);
IMP class_getMethodImplementation(Class, SEL);
BOOL class_respondsToSelector(Class, SEL);
BOOL class_addMethod(Class, SEL, IMP, const char *);
IMP class_replaceMethod(Class, SEL, IMP, const char *);
Ivar class_getInstanceVariable(Class, const char *);
BOOL class_conformsToProtocol(Class, Protocol *);
int class_getVersion(Class);
void class_setVersion(Class, int);
// The count comes back through the second argument. The returned array is a copy that the caller
// releases with free().
Method *class_copyMethodList(Class, unsigned int *);
Ivar *class_copyIvarList(Class, unsigned int *);
Class object_getClass(id);
Class object_setClass(id, Class);
const char *object_getClassName(id);
id object_getIvar(id, Ivar);
void object_setIvar(id, Ivar, id);
const char *sel_getName(SEL);
SEL sel_registerName(const char *);
SEL sel_getUid(const char *);
BOOL sel_isEqual(SEL, SEL);
const char *sel_getTypeEncoding(SEL);
SEL sel_registerTypedName_np(const char *, const char *);
Class objc_getClass(const char *);
Class objc_lookUpClass(const char *);
Class objc_getMetaClass(const char *);
// A new class is built in order: allocate the pair, add its methods, then call
// objc_registerClassPair. Instances may be created only after that last step.
Class objc_allocateClassPair(Class, const char *, size_t);
void objc_registerClassPair(Class);
int objc_getClassList(Class *, int);
Protocol *objc_getProtocol(const char *);
const char *protocol_getName(Protocol *);
BOOL protocol_conformsToProtocol(Protocol *, Protocol *);
SEL method_getName(Method);
IMP method_getImplementation(Method);
const char *method_getTypeEncoding(Method);
IMP method_setImplementation(Method, IMP);
void method_exchangeImplementations(Method, Method);
const char *ivar_getName(Ivar);
const char *ivar_getTypeEncoding(Ivar);
ptrdiff_t ivar_getOffset(Ivar);
const char *property_getName(objc_property_t);
const char *property_getAttributes(objc_property_t);
void *object_getIndexedIvars(id);
id objc_retain(id);
void objc_release(id);
id objc_autorelease(id);
const char *objc_skip_argspec(const char *);
const char *objc_skip_type_qualifiers(const char *);
const char *objc_skip_typespec(const char *);
size_t objc_sizeof_type(const char *);
size_t objc_alignof_type(const char *);
size_t objc_aligned_size(const char *);
size_t objc_promoted_size(const char *);
// The key is compared by address, not by content, so setter and getter must pass the same pointer,
// usually that of a static variable.
void objc_setAssociatedObject(id, const void *, id, uintptr_t);
id objc_getAssociatedObject(id, const void *);
#ifdef __cplusplus
}
#endif
