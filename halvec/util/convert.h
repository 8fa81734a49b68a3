#pragma once
// ToFloat64: the numeric value of a dynamically typed value, as AMF0 needs it to
// write any integer or float as its one number type.

#include <any>
#include <optional>
#include <type_traits>
#include <variant>

namespace halvec {

namespace convert_detail {

template <class T>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Integers of every width and signedness, float and double. bool and the
// character types hold truth values and text, not numbers; long double is none
// of the kinds a value may be converted from.
template <class T>
inline constexpr bool kIsNumber = (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                   !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                                   !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) ||
                                  std::is_same_v<T, float> || std::is_same_v<T, double>;

}  // namespace convert_detail

// Over std::any: a held integer, float or double by value, anything else 0.
double ToFloat64(const std::any& v) noexcept;

// Converts by value when v holds a number (directly, as the active member of a
// std::variant, or inside an optional); anything else, and an absent value,
// gives 0.
template <class T>
constexpr double ToFloat64(const T& v) noexcept {
  using U = std::remove_cv_t<T>;
  if constexpr (convert_detail::kIsNumber<U>) {
    return static_cast<double>(v);
  } else if constexpr (convert_detail::kIsVariant<U>) {
    if (v.valueless_by_exception()) return 0;
    return std::visit([](const auto& x) noexcept { return ToFloat64(x); }, v);
  } else if constexpr (convert_detail::kIsOptional<U>) {
    return v.has_value() ? ToFloat64(*v) : 0;
  } else {
    return 0;
  }
}

}  // namespace halvec
