// For any reply and any split of it into deltas, the display filter shows
// exactly the reply with every complete tool block removed and an
// unterminated block cut off, and never a broken UTF-8 character that the
// reply did not hold.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/tool_protocol.h"
#include "core/text.h"

namespace {

std::string visible_part(const std::string& reply) {
  std::string visible;
  std::size_t position = 0;
  for (;;) {
    const std::size_t fence = reply.find(kw::TOOL_FENCE, position);
    if (fence == std::string::npos)
      return visible + reply.substr(position);
    visible += reply.substr(position, fence - position);
    const std::size_t closing = reply.find(kw::CLOSING_FENCE, fence + kw::TOOL_FENCE.size());
    if (closing == std::string::npos)
      return visible;
    position = closing + kw::CLOSING_FENCE.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> lengths;
  const std::size_t pieces = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < pieces; ++i)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string reply = kw::decode_utf8_lossy(input.ConsumeRemainingBytesAsString());

  kw::ToolBlockFilter filter;
  std::string shown;
  std::size_t position = 0;
  for (std::size_t length : lengths) {
    if (position >= reply.size())
      break;
    shown += filter.feed(std::string_view(reply).substr(position, length));
    position += length;
  }
  if (position < reply.size())
    shown += filter.feed(std::string_view(reply).substr(position));
  shown += filter.finish();
  if (shown != visible_part(reply))
    std::abort();
  return 0;
}
