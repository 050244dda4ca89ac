#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when an invariant does not hold. abort() is a crash to
// libFuzzer, which then keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
