// Whether the CPU has a feature (the C library's name for it, then
// libgcc's) and the system keeps its registers. The C library's loader has
// asked the CPU already. Asking again (libgcc's __builtin_cpu_init, which
// also runs as a constructor once any __builtin_cpu_supports is linked in)
// costs every run a cpuid per feature, each a trap under a hypervisor,
// which a short file's run feels.
// x86 only.
#pragma once

// glibc's header is C (its inline functions return _Bool, which clang's C++
// refuses): GCC only.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

#if defined(CPU_FEATURE_ACTIVE)
#define TORALUNE_CPU_HAS(feature, name) bool(CPU_FEATURE_ACTIVE(feature))
#else
#define TORALUNE_CPU_HAS(feature, name) (__builtin_cpu_init(), __builtin_cpu_supports(name) != 0)
#endif
