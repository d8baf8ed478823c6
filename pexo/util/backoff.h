#pragma once
// Retry delays with exponential growth and jitter, and the engine's process-wide random source.

#include <chrono>
#include <cstdint>

namespace pexo::util {

// A uniform float in [0, 1) with 53 random bits from the process-wide source; safe for concurrent use.
double RandomFloat64();

// The wait before retry number `retries`: base × factor^retries, capped at max, spread by ±jitter of
// itself; 0 for retries 0. Base and max are in nanoseconds.
std::chrono::nanoseconds Backoff(double base, double max, double jitter, double factor, int retries);

// Backoff with jitter 0.2 and factor 1.6.
std::chrono::nanoseconds DefaultBackoff(double base, double max, int retries);

}  // namespace pexo::util
