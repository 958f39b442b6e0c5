#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer (BRIZZER_SANITIZED), and under
// ThreadSanitizer (BRIZZER_THREAD_SANITIZED), as 0 or 1. GCC defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; clang tells only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define BRIZZER_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIZZER_THREAD_SANITIZED 1
#endif
#endif
#ifndef BRIZZER_THREAD_SANITIZED
#define BRIZZER_THREAD_SANITIZED 0
#endif

#if BRIZZER_THREAD_SANITIZED || defined(__SANITIZE_ADDRESS__)
#define BRIZZER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIZZER_SANITIZED 1
#endif
#endif
#ifndef BRIZZER_SANITIZED
#define BRIZZER_SANITIZED 0
#endif
