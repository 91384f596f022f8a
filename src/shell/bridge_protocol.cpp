#include "shell/bridge_protocol.h"

namespace kw {

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object())
    return fail("bridge message is not a JSON object");
  Json& message = *parsed;

  BridgeMessage result;
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string())
    return fail("bridge message has no kind");
  if (*kind == "call") {
    result.kind = BridgeMessageKind::Call;
  } else if (*kind == "shell") {
    result.kind = BridgeMessageKind::Shell;
  } else {
    return fail("bridge message has an unknown kind");
  }

  const auto name = message.find("name");
  if (name == message.end() || !name->is_string())
    return fail("bridge message has no name");
  result.name = name->get<std::string>();

  if (const auto page = message.find("page"); page != message.end()) {
    if (!page->is_string())
      return fail("bridge message has a malformed page");
    result.page = page->get<std::string>();
  }
  if (const auto id = message.find("id"); id != message.end()) {
    const bool whole =
        id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    if (!whole)
      return fail("bridge message has a malformed id");
    result.id = id->get<std::uint64_t>();
  }
  if (const auto args = message.find("args"); args != message.end()) {
    result.args = std::move(*args);
  } else {
    result.args = Json::object();
  }
  return result;
}

std::string reply_item(std::string_view page, std::uint64_t id, const Result<Json>& result) {
  std::string item = "{";
  if (!result) {
    item += "\"error\":";
    append_json_string(item, result.error());
    item += ",";
  }
  item += "\"id\":" + std::to_string(id);
  if (result)
    item += ",\"ok\":" + write_json(*result);
  item += ",\"page\":";
  append_json_string(item, page);
  item += "}";
  return item;
}

std::string event_item(std::string_view name, std::string_view payload) {
  std::string item = "{\"event\":";
  append_json_string(item, name);
  item += ",\"payload\":";
  item += payload;
  item += "}";
  return item;
}

std::string delivery_script(const std::vector<std::string>& items) {
  std::string batch = "[";
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0)
      batch += ",";
    batch += items[index];
  }
  batch += "]";
  std::string script(RELAY_GLOBAL);
  script += ".deliver(";
  append_json_string(script, batch);
  script += ");";
  return script;
}

}  // namespace kw
