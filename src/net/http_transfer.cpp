/*
 * Runs one hop of a request on a curl easy handle. `perform_hop` resets the handle, sets the
 * common and per-hop options, and points curl's header, write and progress callbacks at a
 * `Transfer` on its own stack. Each callback forwards to a `Transfer` method and turns a thrown
 * exception into a curl abort. `header_line` collects the head, and at the blank line
 * `end_of_head` either drops an informational head, keeps a redirect, or hands the head to the
 * caller. `body_piece` delivers the head if it is still pending and passes each piece on.
 * `progress` checks cancellation and silence. After curl returns, the outcome is decided in this
 * order: a stored exception, a stop, a curl error, then success.
 */
#include "net/http_transfer.h"

#include <exception>
#include <utility>

#include "core/text.h"

namespace kw::detail {
namespace {

// Other 3xx codes, such as 300 or 304, are handed to the caller as final responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Rejects bytes 0–31 other than tab, and byte 127. For example, "a\r\nX: y" is refused, while
// UTF-8 bytes above 127 pass.
bool is_safe_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127)
      return false;
  }
  return true;
}

void Transfer::deliver_head() {
  long status = 0;
  // The return code is not checked; if curl cannot tell the code, `status` stays 0.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head_delivered = true;
  (*on_head)(HttpHead{status, std::move(headers)});
  headers.clear();
}

void Transfer::end_of_head() {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // For example, a 100 Continue head is discarded; `head_delivered` stays false, so the final head
  // is collected from scratch.
  if (status >= 100 && status < 200) {  // informational; the real head follows
    headers.clear();
    return;
  }
  // A redirect status without any Location header is delivered as the final response. When there
  // are several Location headers, only the first counts.
  if (is_redirect_status(status)) {
    const auto locations = header_values(headers, "location");
    if (!locations.empty()) {
      redirect = Redirect{status, std::string(locations.front())};
      return;
    }
  }
  deliver_head();
}

void Transfer::header_line(std::string_view line) {
  // Trailers after the body, and anything after a redirect's head, are not
  // part of the head the caller sees.
  if (head_delivered || redirect)
    return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // A status line starts a head afresh, so headers of an earlier head in the same hop, such as a
  // 1xx, never mix in.
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (line.empty()) {
    end_of_head();
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous header's value.
    headers.back().value += ' ';
    headers.back().value += trim_spaces_and_tabs(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back({std::string(line.substr(0, colon)),
                       std::string(trim_spaces_and_tabs(line.substr(colon + 1)))});
  }
}

// Only the first body piece can trigger head delivery. A hop with no body gets its head delivered
// in `perform_hop` instead.
bool Transfer::body_piece(std::string_view piece) {
  if (redirect)
    return true;  // a redirect's own body is not wanted
  if (!head_delivered)
    deliver_head();
  // An empty piece does not start the body, so it does not make later silence count.
  if (piece.empty())
    return true;
  body_started = true;
  arrived_since_progress = true;
  // A false answer makes `on_write` return 0, which curl treats as a write error. `perform_hop`
  // sees `stopped` before looking at curl's code.
  if (!(*on_body)(piece)) {
    stopped = true;
    return false;
  }
  return true;
}

bool Transfer::progress() {
  if (cancel.stop_requested()) {
    cancelled = true;
    return false;
  }
  // `std::exchange` reads and clears the flag in one step. The report is silent only if the body
  // has started and no piece came since the previous report.
  const bool silent = body_started && !std::exchange(arrived_since_progress, false);
  if (silent && on_silence != nullptr && !redirect && !(*on_silence)()) {
    stopped = true;
    return false;
  }
  return true;
}

// Accepting means returning the full byte count; returning 0 makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    transfer.header_line(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return transfer.body_piece(std::string_view(data, size * count)) ? size * count : 0;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

// A non-zero return aborts the transfer; 0 lets it continue.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return transfer.progress() ? 0 : 1;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 1;
  }
}

CURLcode set_common_options(CURL* easy, const HttpClientSettings& settings, CURLSH* share) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK)
      code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_VERBOSE, 0L);
  // curl copies string options when they are set, so the settings' strings, and the temporary one
  // in `set_method_and_body`, need not outlive the call.
  if (settings.user_agent)
    set(CURLOPT_USERAGENT, settings.user_agent->c_str());
  // The count in seconds is passed as a `long`; for example, 20 seconds becomes 20L.
  if (settings.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout->count()));
  }
  if (settings.ca_file)
    set(CURLOPT_CAINFO, settings.ca_file->c_str());
  return code;
}

namespace {

CURLcode set_method_and_body(CURL* easy, const Hop& hop) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK)
      code = curl_easy_setopt(easy, option, value);
  };
  // Any body goes through curl's POST machinery. A POST without a body sends zero bytes rather
  // than reading a request body from elsewhere.
  if (hop.method == HttpMethod::Post || hop.body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    set(CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  // PUT, PATCH and DELETE override the verb on top of either branch. A GET with a body would
  // otherwise go out as POST, so its verb is set back to "GET".
  if (hop.method != HttpMethod::Get && hop.method != HttpMethod::Post) {
    set(CURLOPT_CUSTOMREQUEST, std::string(method_name(hop.method)).c_str());
  } else if (hop.method == HttpMethod::Get && hop.body != nullptr) {
    set(CURLOPT_CUSTOMREQUEST, "GET");
  }
  return code;
}

HeaderList request_headers(const Hop& hop) {
  HeaderList list;
  const auto add = [&](const std::string& line) {
    // `curl_slist_append` returns the list's head, or null on failure with the old list untouched.
    // The `unique_ptr` is released and reset so the head is not freed, and it still owns the list
    // if the append throws.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
      throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  };
  add("Accept: */*");
  // An empty value keeps curl from adding its own form-data Content-Type to
  // a bodyless POST, and from waiting for "100 Continue" before large bodies.
  add(hop.body ? "Content-Type: application/json" : "Content-Type:");
  add("Expect:");
  if (hop.cookie)
    add("Cookie: " + *hop.cookie);
  return list;
}

// Cancellation is checked first, because curl's own text would only say the callback aborted.
// Trailing line breaks are stripped, and an empty error buffer falls back to `curl_easy_strerror`.
std::string failure_text(CURLcode code, const Transfer& transfer) {
  if (transfer.cancelled)
    return "the request was cancelled";
  std::string text(transfer.error_text.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text.empty() ? curl_easy_strerror(code) : text;
}

}  // namespace

tl::expected<HopEnd, HttpFailure> perform_hop(CURL* easy, const HttpClientSettings& settings,
                                              CURLSH* share, const Hop& hop,
                                              const HopHandlers& handlers,
                                              const std::stop_token& cancel) {
  // A reset keeps the handle's open connections but forgets every option,
  // so nothing of the previous request or hop leaks into this one.
  curl_easy_reset(easy);
  // `transfer` lives on this frame; curl holds pointers to it only until the second reset below.
  Transfer transfer;
  transfer.easy = easy;
  transfer.on_head = handlers.on_head;
  transfer.on_body = handlers.on_body;
  transfer.on_silence = handlers.on_silence;
  transfer.cancel = cancel;
  // Building the header list can throw `std::bad_alloc` before any option is on the handle.
  const HeaderList headers = request_headers(hop);

  CURLcode code = set_common_options(easy, settings, share);
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK)
      code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_ERRORBUFFER, transfer.error_text.data());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  if (code == CURLE_OK)
    code = set_method_and_body(easy, hop);
  if (code == CURLE_OK)
    code = curl_easy_perform(easy);
  // Curl keeps pointers into `transfer` and `headers`; clear them before
  // either goes away.
  curl_easy_reset(easy);

  // A handler's exception takes priority over every other outcome, since the curl error it caused
  // is only a side effect.
  if (transfer.failure)
    std::rethrow_exception(transfer.failure);
  // A stop asked for by a handler is not a failure, even though curl reports the abort as an error
  // code.
  if (transfer.stopped)
    return HopEnd{StreamEnd::Stopped, std::nullopt};
  if (code != CURLE_OK) {
    // For example, a DNS failure, or any failure on a redirect hop, is `Send`; a connection
    // dropped mid-body is `Read`.
    const auto stage =
        transfer.head_delivered ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
    return tl::unexpected(HttpFailure{stage, failure_text(code, transfer)});
  }
  // A response with no body, such as a 204, never reaches `body_piece`, so its head is delivered
  // here.
  if (!transfer.redirect && !transfer.head_delivered)
    transfer.deliver_head();
  return HopEnd{StreamEnd::Finished, std::move(transfer.redirect)};
}

}  // namespace kw::detail
