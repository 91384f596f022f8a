/*
 * Checks an uploaded batch of conversations against fixed limits and turns it into
 * ConversationRecord values, and turns stored records back into the reply JSON. read_sync_upload
 * checks the body's shape and the batch size, then for each item requires a UUID id, clips the
 * title and each message's content by UTF-16 units through first_utf16_units, drops unusable
 * messages and keeps only the last MAX_MESSAGES. It then derives updated_at from the kept
 * timestamps and stores the messages as JSON text. Any failure returns the client-facing error and
 * no records at all. conversation_json parses that stored text back.
 */
#include "server/sync_records.h"

#include "core/text.h"

namespace kw::server {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A time: milliseconds as a number, or nothing.
std::optional<std::int64_t> read_time(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number())
    return std::nullopt;
  const double value = found->get<double>();
  if (!(value >= 0 && value < 1e16))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// A missing or non-string member gives empty text, which is_uuid rejects and the title check
// replaces.
std::string read_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes belong at indexes 8, 13, 18 and 23 and hex digits everywhere else, so 36 characters
    // split 8-4-4-4-12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i]))
      return false;
  }
  return true;
}

// A scalar above 0xFFFF counts as two units, a surrogate pair. With limit 3 and "ab" followed by
// an emoji, the count goes a to 1 and b to 2, and the emoji would make 4, so "ab" is returned. The
// result views `text`, so the caller must keep that text alive.
std::string_view first_utf16_units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t next = index;
    const char32_t scalar = next_scalar(text, next);
    const std::size_t width = scalar > 0xFFFF ? 2 : 1;
    if (units + width > limit)
      break;
    units += width;
    index = next;
  }
  return text.substr(0, index);
}

Result<std::vector<ConversationRecord>> read_sync_upload(const Json& body, std::int64_t now) {
  const auto list = body.is_object() ? body.find("conversations") : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array())
    return fail("The body needs a list of conversations.");
  // The size is checked before any item is read, so an oversized list fails whole.
  if (list->size() > MAX_CONVERSATIONS_PER_SYNC)
    return fail("At most 10 conversations can be sent at once.");
  std::vector<ConversationRecord> records;
  for (const Json& item : *list) {
    if (!item.is_object())
      return fail("Each conversation must be an object.");
    ConversationRecord record;
    record.id = read_text(item, "id");
    if (!is_uuid(record.id))
      return fail("Each conversation needs an id in UUID form.");
    // read_text's temporary string outlives the returned view only until the end of this full
    // expression, which is why the view is copied into a std::string here.
    record.title = std::string(first_utf16_units(read_text(item, "title"), MAX_TITLE_UNITS));
    if (record.title.empty())
      record.title = DEFAULT_TITLE;
    record.created_at = read_time(item, "createdAt").value_or(now);
    // Starting from created_at means the maximum taken below can only raise updated_at.
    record.updated_at = record.created_at;

    Json kept = Json::array();
    if (const auto messages = item.find("messages");
        messages != item.end() && messages->is_array()) {
      for (const Json& message : *messages) {
        if (!message.is_object())
          continue;
        const auto content = message.find("content");
        if (content == message.end() || !content->is_string())
          continue;
        const std::string& text = content->get_ref<const std::string&>();
        // Whitespace-only content is dropped, but a kept message keeps its untrimmed text.
        if (trim_unicode_whitespace(text).empty())
          continue;
        const std::int64_t timestamp = read_time(message, "timestamp").value_or(record.created_at);
        // Only these four members are kept. A missing id or role becomes empty text.
        kept.push_back(Json{{"id", read_text(message, "id")},
                            {"role", read_text(message, "role")},
                            {"content", std::string(first_utf16_units(text, MAX_CONTENT_UNITS))},
                            {"timestamp", timestamp}});
      }
    }
    // The newest messages in list order are kept: with 450 messages the first 50 are erased.
    if (kept.size() > MAX_MESSAGES)
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(MAX_MESSAGES));
    // A conversation left with no messages is skipped without failing the upload.
    if (kept.empty())
      continue;
    for (const Json& message : kept)
      record.updated_at = std::max(record.updated_at, message["timestamp"].get<std::int64_t>());
    record.messages_json = write_json(kept);
    records.push_back(std::move(record));
  }
  return records;
}

Json conversation_json(const ConversationRecord& record) {
  // Stored text that does not parse or is not an array gives an empty message list, not an error.
  std::optional<Json> messages = parse_json(record.messages_json);
  return Json{{"id", record.id},
              {"title", record.title},
              {"createdAt", record.created_at},
              {"updatedAt", record.updated_at},
              {"messages", messages && messages->is_array() ? *messages : Json::array()}};
}

}  // namespace kw::server
