/*
 * Reads the messages sent by the page's bridge script, and writes the replies, events and delivery
 * script sent back to it. Parsing decodes the JSON into a wire struct through its field table,
 * then maps the kind text to the enum. Output items are built by hand, with members in a fixed
 * order and every text escaped as a JSON string.
 */
#include "shell/bridge_protocol.h"

#include "core/arguments.h"

namespace kw {

namespace {

// The message as the relay writes it.
struct WireMessage {
  std::string kind;
  std::string page;
  std::optional<std::uint64_t> id;
  std::string name;
  Json args = Json::object();
  // Members read with kept_if_absent keep their defaults when missing: an empty page, and args as
  // an empty object.
  static constexpr auto FIELDS =
      std::make_tuple(field("kind", &WireMessage::kind), kept_if_absent("page", &WireMessage::page),
                      field("id", &WireMessage::id), field("name", &WireMessage::name),
                      kept_if_absent("args", &WireMessage::args));
};

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed)
    return fail("bridge message is not JSON");
  auto wire = decode_json<WireMessage>(std::move(*parsed));
  if (!wire) {
    const std::string key = wire.error().first_key();
    // When the decode error names a key it is quoted, as in "bridge message `id` " followed by the
    // problem.
    return fail("bridge message" + (key.empty() ? "" : " `" + key + "`") + " " +
                wire.error().problem);
  }
  BridgeMessageKind kind;
  if (wire->kind == "call") {
    kind = BridgeMessageKind::Call;
  } else if (wire->kind == "shell") {
    kind = BridgeMessageKind::Shell;
  } else {
    return fail("bridge message has an unknown kind");
  }
  return BridgeMessage{kind, std::move(wire->page), wire->id, std::move(wire->name),
                       std::move(wire->args)};
}

std::string reply_item(std::string_view page, std::uint64_t id, const Result<Json>& result) {
  std::string item = "{";
  // A failed result writes error in place of ok, so the keys stay in alphabetical order either
  // way: error, id, page or id, ok, page.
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
  // The payload is inserted as it is, so it must already be JSON text.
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
  // The joined batch becomes one escaped string literal, which the page parses as data rather than
  // runs.
  append_json_string(script, batch);
  script += ");";
  return script;
}

}  // namespace kw
