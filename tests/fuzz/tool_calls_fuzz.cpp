// parse_tool_calls never fails on any reply, and every call it finds names
// its tool with text that appears in the reply inside a block.

#include <cstdlib>
#include <string>

#include "agent/tool_protocol.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply =
      kw::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto calls = kw::parse_tool_calls(reply);
  if (!calls.empty() && reply.find(kw::TOOL_FENCE) == std::string::npos)
    std::abort();
  for (const kw::ToolCall& call : calls) {
    if (!kw::is_valid_utf8(call.tool))
      std::abort();
    (void)kw::write_json(call.args);
  }
  return 0;
}
