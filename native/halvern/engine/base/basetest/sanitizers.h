// File: base/basetest/sanitizers.h
//
// HALVERN_SANITIZED: 1 in a build under AddressSanitizer or ThreadSanitizer,
// for tests whose limits or counts the sanitizers' own runtimes change. GCC
// defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 does not,
// and answers only __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVERN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVERN_SANITIZED 1
#endif
#endif
#ifndef HALVERN_SANITIZED
#define HALVERN_SANITIZED 0
#endif
