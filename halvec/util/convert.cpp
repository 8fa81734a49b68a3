/*
 * Converts a std::any by comparing its held type with a fixed list of number types.
 */
#include "halvec/util/convert.h"

#include <cstdint>

namespace halvec {

namespace {

// The fold stops at the first matching type; without a match, out keeps the caller's value.
template <class... Ts>
bool anyNumber(const std::any& v, double& out) noexcept {
  return ((v.type() == typeid(Ts) ? (out = static_cast<double>(*std::any_cast<Ts>(&v)), true) : false) || ...);
}

}  // namespace

double ToFloat64(const std::any& v) noexcept {
  double out = 0;
  anyNumber<signed char, unsigned char, short, unsigned short, int, unsigned int, long, unsigned long, long long,
            unsigned long long, float, double>(v, out);
  return out;
}

}  // namespace halvec
