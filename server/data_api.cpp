// The endpoints that need a signed-in user: profile and account changes,
// history sync and memories.

#include <charconv>

#include "server/api.h"
#include "server/log.h"
#include "server/sync_records.h"

namespace kw::server {
namespace {

// Used when the query names no usable limit; MAX_MEMORY_LIMIT caps any value that is asked for.
constexpr std::int64_t DEFAULT_MEMORY_LIMIT = 50;
constexpr std::int64_t MAX_MEMORY_LIMIT = 500;

// Logs the engine's text for operators and sends the client only a generic 503.
ApiResponse database_down(const char* what, const std::string& error) {
  log_event(LogLevel::Error, "storage_failed", {{"during", what}, {"error", error}});
  return error_response(503, "The server's database is not answering. Please try again.");
}

// `limit` from a query such as "limit=50"; the default when absent or not a
// number, and never more than the maximum.
std::int64_t memory_limit(const std::string& query) {
  // Walks the '&'-separated pairs, and the first "limit=" made only of digits with a value above
  // zero wins: "limit=0&limit=20" gives 20, "limit=900" gives 500 and "limit=abc" falls through to
  // 50.
  std::size_t start = 0;
  // Using <= lets the last pair, which has no '&' after it, be read; an empty query makes one
  // empty pair and then stops.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    if (pair.starts_with("limit=")) {
      std::int64_t value = 0;
      const auto digits = pair.substr(6);
      const auto [stop, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && stop == digits.data() + digits.size() && value > 0)
        return std::min(value, MAX_MEMORY_LIMIT);
    }
    start = end + 1;
  }
  return DEFAULT_MEMORY_LIMIT;
}

}  // namespace

// The two GET reads are matched before any body is parsed. Every other known path needs a JSON
// object body, a known path with the wrong method gets 405 and an unknown one gets 404.
ApiResponse Api::handle_data(const ApiRequest& request, const User& user) {
  const std::string& path = request.path;
  const std::string& method = request.method;

  if (path == "/api/chat/history" && method == "GET") {
    auto records = m_storage.conversations(user.id);
    if (!records)
      return database_down("history", records.error());
    Json list = Json::array();
    for (const ConversationRecord& record : *records)
      list.push_back(conversation_json(record));
    return json_response(Json{{"conversations", std::move(list)}});
  }
  if (path == "/api/memory" && method == "GET") {
    // The limit is taken from the raw query string, so a bad or absent limit still gives a result
    // rather than an error.
    auto memories = m_storage.memories(user.id, memory_limit(request.query));
    if (!memories)
      return database_down("memory", memories.error());
    Json list = Json::array();
    for (const MemoryRecord& memory : *memories) {
      list.push_back(
          Json{{"id", memory.id}, {"content", memory.content}, {"createdAt", memory.created_at}});
    }
    return json_response(Json{{"memories", std::move(list)}});
  }

  const bool known = path == "/api/chat/sync" || path == "/api/user/profile" ||
                     path == "/api/user/email" || path == "/api/user/password" ||
                     path == "/api/user/account" || path == "/api/chat/history" ||
                     path == "/api/memory";
  if (!known)
    return error_response(404, "Not found.");

  const std::optional<Json> parsed = parse_json(request.body);
  const bool has_object = parsed && parsed->is_object();
  // The body is parsed once, here. Each handler below runs only when the body is an object;
  // otherwise the client gets 400.
  const auto with_body = [&](auto handler) -> ApiResponse {
    if (!has_object)
      return error_response(400, "The request body must be a JSON object.");
    return handler(*parsed);
  };

  if (path == "/api/chat/sync" && method == "POST") {
    return with_body([&](const Json& body) {
      // read_sync_upload gets the current time in milliseconds. A rejected upload sends its error
      // text back as the 400 message, and nothing is stored.
      auto records = read_sync_upload(body, now_ms());
      if (!records)
        return error_response(400, records.error());
      if (auto stored = m_storage.upsert_conversations(user.id, *records); !stored)
        return database_down("sync", stored.error());
      // Reports how many records from the upload were accepted.
      return json_response(Json{{"ok", true}, {"stored", records->size()}});
    });
  }
  if (path == "/api/chat/sync" && method == "DELETE") {
    return with_body([&](const Json& body) {
      const auto id = body.find("id");
      // A missing, non-string or empty id is refused before storage is touched.
      if (id == body.end() || !id->is_string() || id->get<std::string>().empty())
        return error_response(400, "The body needs the id of the conversation to delete.");
      if (auto deleted = m_storage.delete_conversation(user.id, id->get<std::string>()); !deleted)
        return database_down("delete", deleted.error());
      return json_response(Json{{"ok", true}});
    });
  }
  if (path == "/api/user/profile" && method == "PATCH")
    return with_body([&](const Json& body) { return change_profile(request, body, user); });
  if (path == "/api/user/email" && method == "POST")
    return with_body([&](const Json& body) { return change_email(request, body, user); });
  if (path == "/api/user/password" && method == "POST")
    return with_body([&](const Json& body) { return change_password(request, body, user); });
  if (path == "/api/user/account" && method == "DELETE")
    return with_body([&](const Json& body) { return delete_account(request, body, user); });
  return error_response(405, "Method not allowed.");
}

}  // namespace kw::server
