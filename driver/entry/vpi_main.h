// The driver's single entry point.
#pragma once

#include <cstdint>

#include "draxo/records.h"
#include "draxo/result.h"
#include "instance/ended_flag.h"

#if defined(_WIN32)
#define DRAXO_EXPORT __declspec(dllexport)
#else
#define DRAXO_EXPORT __attribute__((visibility("default")))
#endif

// Declared extern "C" so the host finds it by its unmangled name; DRAXO_EXPORT makes it visible
// from the library on each platform.
extern "C" DRAXO_EXPORT std::int32_t VpiMain(draxo::VpiCallBlock* call);

namespace draxo {

Result GetVpiInfo(VpiCallBlock* call);

} // namespace draxo
