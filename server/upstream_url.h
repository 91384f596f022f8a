#pragma once

// The address of the OpenAI-compatible model server, such as
// "http://127.0.0.1:11434/v1" or "https://api.example.com/v1".

#include <string>

#include "core/result.h"

namespace kw::server {

struct UpstreamUrl {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // "80", "443" or as given
  std::string base_path;  // without a trailing slash; may be empty
  std::string host_header;

  // The target of the chat-completions request.
  std::string completions_target() const { return base_path + "/chat/completions"; }
};

// The error names what is wrong with the text.
Result<UpstreamUrl> parse_upstream_url(const std::string& text);

}  // namespace kw::server
