/*
 * Grows a retry delay from a base up to a cap, then spreads it with a draw from one mutex-guarded
 * generator shared by the whole process.
 */
#include "pexo/util/backoff.h"

#include <random>

#include "internal/core/mutex.h"

namespace pexo::util {

double RandomFloat64() {
  static ostrel::Mutex mu;
  static auto* gen = new std::mt19937_64(std::random_device{}());
  uint64_t bits;
  {
    ostrel::MutexLock lock(mu);
    bits = (*gen)();
  }
  // Keeping the top 53 bits makes the product exact, at most 1 - 2^-53, so it never rounds up to
  // 1.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds Backoff(double base, double max, double jitter, double factor, int retries) {
  if (retries == 0) return std::chrono::nanoseconds(0);
  double b = base;
  while (b < max && retries > 0) {
    b *= factor;
    --retries;
  }
  if (b > max) b = max;
  // Jitter comes after the cap, so the result can exceed max: with jitter 0.2 it may reach almost
  // 1.2 × max.
  b *= 1 + jitter * (2 * RandomFloat64() - 1);
  if (b < 0) return std::chrono::nanoseconds(0);
  if (b >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(b));
}

std::chrono::nanoseconds DefaultBackoff(double base, double max, int retries) {
  return Backoff(base, max, 0.2, 1.6, retries);
}

}  // namespace pexo::util
