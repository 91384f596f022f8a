/*
 * Writes each log event as one JSON line on standard error, stamped with the current UTC time to
 * the millisecond, a level name and the event name. A process-wide mutex keeps lines from
 * different threads whole, and each line is flushed at once.
 */
#include "server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kw::server {
namespace {

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second: an epoch time of 1234567 ms gives 567.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

void log_event(LogLevel level, std::string_view event, Json fields) {
  // A non-object argument is replaced by an empty object, so its content is dropped from the line.
  if (!fields.is_object())
    fields = Json::object();
  // These three keys overwrite any caller fields with the same names.
  fields["time"] = utc_now();
  fields["level"] = level == LogLevel::Info      ? "info"
                    : level == LogLevel::Warning ? "warning"
                                                 : "error";
  fields["event"] = std::string(event);
  std::string line = write_json(fields);
  line += '\n';
  static std::mutex output;
  std::lock_guard<std::mutex> lock(output);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kw::server
