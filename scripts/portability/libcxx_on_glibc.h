// Forced in front of every source by scripts/check-portability.
//
// libc++'s own headers, on glibc, call a few glibc extensions that glibc
// declares only under _GNU_SOURCE, which the check leaves undefined so that
// the sources are held to POSIX. Declaring just these (their glibc
// signatures) lets libc++ compile while every other GNU extension stays
// hidden from the sources.
#pragma once

#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
int isascii(int c) noexcept;
int vasprintf(char** out, const char* format, va_list args) noexcept;
long long strtoll_l(const char* s, char** end, int base, locale_t loc) noexcept;
unsigned long long strtoull_l(const char* s, char** end, int base, locale_t loc) noexcept;
float strtof_l(const char* s, char** end, locale_t loc) noexcept;
double strtod_l(const char* s, char** end, locale_t loc) noexcept;
long double strtold_l(const char* s, char** end, locale_t loc) noexcept;
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) noexcept;
#ifdef __cplusplus
}
#endif
