/*
 * Draws sixteen bytes from getrandom, forces the version and variant bits, and writes the result
 * as lower-case hex in the 8-4-4-4-12 grouping.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace kw {
namespace {

// getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop asks again
// for the rest until all bytes are filled.
void fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(data + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // Without the kernel's random source there is nothing safe to fall back to.
      throw std::runtime_error("the system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10: 32 hex digits plus four dashes make the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace kw
