// The check every fuzz target makes besides "no crash": a broken condition
// stops the run, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace draxo::fuzzing {

// Prints the broken condition and aborts.
[[noreturn]] inline void Fail(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace draxo::fuzzing

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::draxo::fuzzing::Fail(__FILE__, __LINE__, #condition);                                \
        }                                                                                          \
    } while (0)
