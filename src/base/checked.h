// Signed 64-bit arithmetic that never overflows, for values that come unclamped from the command
// line or the service: the checked forms give nothing on overflow, the saturating forms the int64
// limit on the side the exact result lies. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace morvo {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr std::optional<int64_t> checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<int64_t> checkedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<int64_t> checkedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr int64_t satAdd(int64_t a, int64_t b) {
  return checkedAdd(a, b).value_or(b > 0 ? kInt64Max : kInt64Min);
}

constexpr int64_t satSub(int64_t a, int64_t b) {
  return checkedSub(a, b).value_or(b < 0 ? kInt64Max : kInt64Min);
}

constexpr int64_t satMul(int64_t a, int64_t b) {
  return checkedMul(a, b).value_or((a < 0) != (b < 0) ? kInt64Min : kInt64Max);
}

}  // namespace morvo
