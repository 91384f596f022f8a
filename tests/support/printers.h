#pragma once

// Readable failure messages for the core's result types.

#include <ostream>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace tl {

template <typename T>
void PrintTo(const expected<T, std::string>& result, std::ostream* out) {
  if (!result) {
    *out << "error \"" << result.error() << "\"";
  } else if constexpr (std::is_same_v<T, kw::Json>) {
    *out << "value " << kw::write_json(*result);
  } else if constexpr (std::is_void_v<T>) {
    *out << "success";
  } else {
    *out << "a value";
  }
}

}  // namespace tl
