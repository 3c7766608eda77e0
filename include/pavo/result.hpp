#pragma once
// A value or a human-readable message: the error type used across every module.
#include <expected>
#include <string>

namespace pavo {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failing side of a Result.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace pavo
