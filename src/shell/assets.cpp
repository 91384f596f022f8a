/*
 * Looks up, decompresses and describes the front-end files compiled into the program. Lookup is a
 * binary search over the generated table, so the table must stay sorted by path. Decompression
 * checks both Brotli's result and the output length against the recorded size. The media type
 * comes from the file name's last extension, and the response headers pair it with fixed security
 * and cache headers.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "core/text.h"

namespace kw {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path == "/")
    path = "/index.html";
  const auto table = embedded_assets();
  // The search finds the first path not less than the wanted one; the exact comparison after it
  // rejects a near miss, so "/index" does not match "/index.html".
  const auto found = std::lower_bound(
      table.begin(), table.end(), path,
      [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  if (found == table.end() || found->path != path)
    return nullptr;
  return &*found;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The buffer holds exactly the recorded size. The decoder reports how many bytes it wrote, and
  // any length other than the recorded one counts as damage.
  std::string bytes(asset.size, '\0');
  std::size_t written = bytes.size();
  const auto status = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &written,
                                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return fail("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return bytes;
}

std::string_view content_type_for_path(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view media_type;
  };
  static constexpr std::array TYPES{
      Type{".html", "text/html; charset=utf-8"},
      Type{".js", "text/javascript; charset=utf-8"},
      Type{".mjs", "text/javascript; charset=utf-8"},
      Type{".css", "text/css; charset=utf-8"},
      Type{".json", "application/json"},
      Type{".map", "application/json"},
      Type{".svg", "image/svg+xml"},
      Type{".png", "image/png"},
      Type{".jpg", "image/jpeg"},
      Type{".jpeg", "image/jpeg"},
      Type{".webp", "image/webp"},
      Type{".ico", "image/x-icon"},
      Type{".mp4", "video/mp4"},
      Type{".webm", "video/webm"},
      Type{".woff2", "font/woff2"},
      Type{".woff", "font/woff"},
      Type{".txt", "text/plain; charset=utf-8"},
  };
  // Only the last path segment is searched for a dot, so "/a.b/file" has no extension. The last
  // dot wins: "x.min.js" gives ".js".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const Type& type : TYPES) {
    // The comparison ignores ASCII case, so "LOGO.PNG" is image/png.
    if (equals_ignoring_ascii_case(extension, type.extension))
      return type.media_type;
  }
  return "application/octet-stream";
}

HeaderList asset_response_headers(std::string_view path) {
  // Content-Type must stay first, because the scheme handler takes the response's content type
  // from the front of this list.
  return {
      {"Content-Type", std::string(content_type_for_path(path))},
      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
}

}  // namespace kw
