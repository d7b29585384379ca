// Line kernels get an AVX2 clone chosen at load time (GCC only: clang cannot clone templates, and
// the Windows toolchain has no load-time resolver).
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32) && defined(__x86_64__)
#define NOCTIVA_LINE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NOCTIVA_LINE_CLONES
#endif

// Hand-written AVX2 kernels, chosen at run time by the CPU's features.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NOCTIVA_HAVE_AVX2_KERNELS 1
#else
#define NOCTIVA_HAVE_AVX2_KERNELS 0
#endif
