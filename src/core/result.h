#pragma once

// Expected failures are values: a `Result<T>` holds either the value or the
// user-facing error text that the owning command or tool reports as it is.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kw {

template <typename T>
using Result = tl::expected<T, std::string>;

// `return fail("text");` from any function returning a `Result`.
inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace kw
