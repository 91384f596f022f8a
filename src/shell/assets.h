#pragma once

// The front end compiled into the program: every file of the built page,
// Brotli-compressed, keyed by its path at the app's origin ("/index.html",
// "/assets/index-<hash>.js", ...). The bytes are linked in by the generated
// assembler file; the table itself is generated beside it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kw {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;
};

// The generated table, in ascending order of path. Thread-safe.
std::span<const EmbeddedAsset> embedded_assets();

// The entry for a request path; "/" means "/index.html". Null for any other
// path, including ones that differ only in case or by a trailing slash.
const EmbeddedAsset* find_asset(std::string_view path);

// The file's original bytes, or an error text when the stored data is damaged.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// A media type that fits the file name; "application/octet-stream" when the
// extension is unknown. Text types name their character set.
std::string_view content_type_for_path(std::string_view path);

// Every Content-Security-Policy directive of the page. Scripts, styles and
// images come only from the app's own origin; the backdrop video plays from a
// blob address made from a file of that origin; nothing may be framed,
// submitted or fetched from anywhere else.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; "
    "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The response headers for a served file. Content-Type is set as a header too:
// WebKit does not derive it from the response's content type alone, and a
// module script served without it does not run.
HeaderList asset_response_headers(std::string_view path);

}  // namespace kw
