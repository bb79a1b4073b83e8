// File: base/thread_annotations.h
//
// Clang thread-safety annotations. They expand to nothing on other compilers
// (GCC warns on unknown attributes and we build with -Werror).
#pragma once

#if defined(__clang__)
#define HV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HV_THREAD_ANNOTATION(x)
#endif

#define HV_CAPABILITY(x) HV_THREAD_ANNOTATION(capability(x))
#define HV_SCOPED_CAPABILITY HV_THREAD_ANNOTATION(scoped_lockable)
#define HV_GUARDED_BY(x) HV_THREAD_ANNOTATION(guarded_by(x))
#define HV_PT_GUARDED_BY(x) HV_THREAD_ANNOTATION(pt_guarded_by(x))
#define HV_ACQUIRED_BEFORE(...) HV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define HV_REQUIRES(...) HV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HV_REQUIRES_SHARED(...) HV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define HV_ACQUIRE(...) HV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HV_ACQUIRE_SHARED(...) HV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define HV_RELEASE(...) HV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HV_RELEASE_SHARED(...) HV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define HV_TRY_ACQUIRE(...) HV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define HV_EXCLUDES(...) HV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define HV_ASSERT_CAPABILITY(x) HV_THREAD_ANNOTATION(assert_capability(x))
#define HV_RETURN_CAPABILITY(x) HV_THREAD_ANNOTATION(lock_returned(x))
#define HV_NO_THREAD_SAFETY_ANALYSIS HV_THREAD_ANNOTATION(no_thread_safety_analysis)
