// The stream's line handler gives the same events and the same reply however
// the body is cut into pieces, and never fails on any bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/completion_stream.h"
#include "core/json.h"

namespace {

class Recorder : public kw::EventSink {
 public:
  void emit(std::string_view name, std::string text) override {
    const kw::Json payload = kw::parse_json(text).value();
    // Content is compared as one text: the display filter may release it in
    // other pieces when the cuts differ.
    if (name == "agent:content") {
      content += payload["delta"].get<std::string>();
      return;
    }
    log += std::string(name) + kw::write_json(payload) + "\n";
  }
  std::string log;
  std::string content;
};

struct Outcome {
  std::string log;
  std::string content;
  std::string reply;
  std::optional<std::string> error;
};

Outcome run(const std::string& body, const std::vector<std::size_t>& lengths) {
  Recorder recorder;
  kw::CompletionLines lines(recorder, "c");
  Outcome outcome;
  std::size_t position = 0;
  for (std::size_t i = 0; position < body.size(); ++i) {
    const std::size_t length = i < lengths.size() ? lengths[i] : body.size() - position;
    if (auto fed = lines.feed(std::string_view(body).substr(position, length)); !fed)
      outcome.error = std::move(fed.error());
    position += length;
    if (outcome.error)
      break;
  }
  if (!outcome.error)
    outcome.reply = lines.finish();
  outcome.log = recorder.log;
  outcome.content = recorder.content;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> lengths;
  const std::size_t pieces = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < pieces; ++i)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 48));
  const std::string body = input.ConsumeRemainingBytesAsString();

  const Outcome whole = run(body, {});
  const Outcome split = run(body, lengths);
  if (whole.log != split.log || whole.reply != split.reply || whole.error != split.error)
    std::abort();
  if (!whole.error && whole.content != split.content)
    std::abort();
  return 0;
}
