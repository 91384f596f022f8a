// Whatever the reader accepts, the canonical writer writes in a form the
// reader takes back to the same value, in both layouts, and writing that
// value again gives the same bytes.

#include <cstdlib>
#include <string>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = kw::parse_json(text);
  if (!value)
    return 0;
  for (const auto layout : {kw::JsonLayout::Compact, kw::JsonLayout::Pretty}) {
    const std::string written = kw::write_json(*value, layout);
    const auto again = kw::parse_json(written);
    if (!again || *again != *value)
      std::abort();
    if (kw::write_json(*again, layout) != written)
      std::abort();
  }
  return 0;
}
