/*
 * Tests the shell's bridge protocol: the script that hands a batch of items to the page, the JSON
 * form of event and reply items, and the parsing of messages the page sends back. Delivery scripts
 * run in a real JavaScriptCore context whose kestrovaRelay object only records each delivered
 * text. The tests can then check both that no script code ran and what the page would parse.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace kw {
namespace {

// A real JavaScript engine with a stand-in relay that records what it is given.
class Engine {
 public:
  // The relay must exist before any delivery script runs, since delivery passes its batch text to
  // kestrovaRelay.deliver.
  Engine() : m_context(jsc_context_new()) {
    run("var delivered = []; var kestrovaRelay = { deliver(text) { delivered.push(text); } };");
  }
  ~Engine() { g_object_unref(m_context); }

  // Runs `script`; gives the text of an exception, or empty when none.
  std::string run(const std::string& script) {
    // The evaluation result is dropped and only a pending exception counts; clearing it lets later
    // runs on the same context start clean.
    JSCValue* value =
        jsc_context_evaluate(m_context, script.data(), static_cast<gssize>(script.size()));
    if (value != nullptr)
      g_object_unref(value);
    JSCException* exception = jsc_context_get_exception(m_context);
    if (exception == nullptr)
      return {};
    std::string text = jsc_exception_get_message(exception);
    jsc_context_clear_exception(m_context);
    return text;
  }

  std::string string_of(const std::string& expression) {
    // Turns an expression's value into a string, e.g. delivered.length gives "1"; a null string
    // becomes empty.
    JSCValue* value =
        jsc_context_evaluate(m_context, expression.data(), static_cast<gssize>(expression.size()));
    char* text = jsc_value_to_string(value);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return result;
  }

 private:
  JSCContext* m_context;
};

// Texts that would end a quoted literal, close a script element or start a template substitution,
// or that carry line separators, a NUL, control bytes, invalid UTF-8 and non-ASCII letters; the
// NUL text is built with an explicit length of 8 so the bytes after it are kept.
const std::string HOSTILE_TEXTS[] = {
    "\"); pwned = 1; (\"",         "'); pwned = 1; ('",
    "\\\"); pwned = 1; //",        "</script><script>pwned = 1</script>",
    "${pwned = 1}`; pwned = 1; `", "line\u2028separator\u2029paragraph",
    std::string("nul\0byte", 8),   "\x01\x1f\x7f control",
    "bad utf-8 \xc3\x28 \xff end", "emoji 🦀 and ümlaut",
};

TEST(DeliveryScript, CarriesHostileTextsAsDataOnly) {
  for (const std::string& text : HOSTILE_TEXTS) {
    // A fresh engine per text keeps a pwned variable set by one text from hiding another's result.
    Engine engine;
    const Json payload = {{"conversationId", "c1"}, {"delta", text}};
    const std::string script = delivery_script(
        {event_item("agent:content", write_json(payload)), reply_item(text, 7, fail(text))});
    // The text sits in an event payload and in a reply's error and page; any exception or a
    // defined pwned means it left its string.
    ASSERT_EQ(engine.run(script), "") << script;
    EXPECT_EQ(engine.string_of("typeof pwned"), "undefined") << script;
    ASSERT_EQ(engine.string_of("delivered.length"), "1");

    // What the page parses is exactly what the core sent (invalid UTF-8
    // arrives as U+FFFD, as everywhere else).
    const std::optional<Json> batch = parse_json(engine.string_of("delivered[0]"));
    ASSERT_TRUE(batch) << script;
    // The expected value is the text after a write and parse round trip, which turns invalid UTF-8
    // into replacement characters as the page sees it.
    const std::optional<Json> sent_text = parse_json(write_json(text));
    ASSERT_TRUE(sent_text);
    EXPECT_EQ((*batch)[0]["event"], "agent:content");
    EXPECT_EQ((*batch)[0]["payload"]["delta"], *sent_text);
    EXPECT_EQ((*batch)[1]["error"], *sent_text);
    EXPECT_EQ((*batch)[1]["page"], *sent_text);
    EXPECT_EQ((*batch)[1]["id"], 7);
  }
}

TEST(DeliveryScript, KeepsTheOrderOfItemsInOneBatch) {
  Engine engine;
  std::vector<std::string> items;
  // Fifty events and one reply must arrive as one batch of 51 in the order given.
  for (int index = 0; index < 50; ++index) {
    items.push_back(event_item(
        "agent:content", write_json({{"conversationId", "c"}, {"delta", std::to_string(index)}})));
  }
  items.push_back(reply_item("page-1", 3, Json(nullptr)));
  ASSERT_EQ(engine.run(delivery_script(items)), "");
  const std::optional<Json> batch = parse_json(engine.string_of("delivered[0]"));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 51u);
  for (int index = 0; index < 50; ++index)
    EXPECT_EQ((*batch)[index]["payload"]["delta"], std::to_string(index));
  // A reply with a null result keeps an ok key holding null.
  EXPECT_EQ((*batch)[50], Json::parse(R"({"id":3,"ok":null,"page":"page-1"})"));
}

TEST(BatchItems, AreCanonicalJson) {
  // Keys come out sorted and without spaces, so item text compares exactly; a fail value gives an
  // error key in place of ok.
  EXPECT_EQ(reply_item("p", 12, Json{{"theme", "white"}, {"model", "kavri-5"}}),
            R"({"id":12,"ok":{"model":"kavri-5","theme":"white"},"page":"p"})");
  EXPECT_EQ(reply_item("p", 1, fail("unknown command `x`")),
            R"({"error":"unknown command `x`","id":1,"page":"p"})");
  EXPECT_EQ(event_item("agent:done", R"({"conversationId":"c"})"),
            R"({"event":"agent:done","payload":{"conversationId":"c"}})");
}

TEST(BridgeMessages, ReadCallsAndShellHelpers) {
  Result<BridgeMessage> call = parse_bridge_message(
      R"({"kind":"call","page":"p-1","id":41,"name":"set_workspace","args":{"page":"work","path":null}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->kind, BridgeMessageKind::Call);
  EXPECT_EQ(call->page, "p-1");
  EXPECT_EQ(call->id, 41u);
  EXPECT_EQ(call->name, "set_workspace");
  EXPECT_EQ(call->args, Json::parse(R"({"page":"work","path":null})"));

  Result<BridgeMessage> helper = parse_bridge_message(R"({"kind":"shell","name":"start_drag"})");
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ(helper->kind, BridgeMessageKind::Shell);
  // A shell helper without an id expects no reply, and missing args become an empty object.
  EXPECT_FALSE(helper->id);
  EXPECT_EQ(helper->args, Json::object());

  // A null id asks for no reply, as an absent one does.
  Result<BridgeMessage> quiet =
      parse_bridge_message(R"({"kind":"shell","name":"page_loaded","id":null})");
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(quiet->id);

  // Arguments that are not an object are passed on for the dispatcher to reject.
  Result<BridgeMessage> odd =
      parse_bridge_message(R"({"kind":"call","id":1,"name":"get_settings","args":5})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->args, 5);
}

TEST(BridgeMessages, RejectMalformedOnes) {
  // Covers non-objects, a missing or unknown kind, a missing or non-string name, ids that are
  // negative, fractional or strings, a non-string page, and a name with invalid UTF-8.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("call")",
      R"({"name":"get_settings"})",
      R"({"kind":"other","name":"get_settings"})",
      R"({"kind":"call"})",
      R"({"kind":"call","name":5})",
      R"({"kind":"call","name":"x","id":-1})",
      R"({"kind":"call","name":"x","id":1.5})",
      R"({"kind":"call","name":"x","id":"1"})",
      R"({"kind":"call","name":"x","page":7})",
      "{\"kind\":\"call\",\"name\":\"\xff\"}",
  };
  for (const char* text : cases)
    EXPECT_FALSE(parse_bridge_message(text)) << text;

  // The reason names the key, as the decoder words it everywhere.
  const std::pair<const char*, const char*> reasons[] = {
      {R"({"kind":"call","name":"x","id":-1})",
       "bridge message `id` must be a whole number from 0, not a number"},
      {R"({"name":"x"})", "bridge message `kind` is missing"},
      {"[]", "bridge message must be an object, not an array"},
      {R"({"kind":"other","name":"x"})", "bridge message has an unknown kind"},
  };
  // Each reason must match exactly, including the backquoted key and the type the decoder found.
  for (const auto& [text, reason] : reasons) {
    Result<BridgeMessage> message = parse_bridge_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error(), reason) << text;
  }
}

}  // namespace
}  // namespace kw
