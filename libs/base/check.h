// Invariants of our own code. A failed check is a bug, never bad input: print where and abort.
#pragma once
#include <cstdio>
#include <cstdlib>

#define ZD_CHECK(cond)                                                              \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
