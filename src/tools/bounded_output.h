#pragma once

// What the search and command tools keep of a child's output while it runs.
// A result never shows more than RESULT_CHARACTER_LIMIT characters, but
// whether a stream counts as blank depends on all of it, so a stream is read
// to its end while only its decoded start and two facts about the rest are
// kept. The result built from what is kept equals the one the whole output
// would give.

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

inline constexpr std::size_t RESULT_CHARACTER_LIMIT = 24000;

// The text unchanged when it holds at most RESULT_CHARACTER_LIMIT Unicode
// scalar values; otherwise that many followed by "\n… (truncated)". `text`
// must be valid UTF-8.
std::string truncate_output(std::string_view text);

// Where a child's output stream goes while it is read.
class OutputReceiver {
 public:
  virtual ~OutputReceiver() = default;
  // Takes the next bytes of the stream, cut anywhere.
  virtual void append(std::string_view bytes) = 0;
  // Ends the stream.
  virtual void finish() = 0;
  // True once no further bytes can change what the receiver reports, so they
  // may be thrown away unread.
  virtual bool settled() const = 0;
};

// The start of one output stream decoded as UTF-8 (invalid sequences become
// U+FFFD, exactly as decoding the whole stream at once would give), whether
// the whole stream holds anything but white space, and whether it went on past
// what was kept. Memory stays below about four bytes per kept character
// however long the stream is. Not thread-safe.
class BoundedText final : public OutputReceiver {
 public:
  // Enough for any result: a stream that goes on past this many characters
  // pushes the result past the limit on its own.
  static constexpr std::size_t DEFAULT_KEPT_CHARACTERS = RESULT_CHARACTER_LIMIT + 1;

  explicit BoundedText(std::size_t kept_characters = DEFAULT_KEPT_CHARACTERS)
      : m_kept_limit(kept_characters) {}

  void append(std::string_view bytes) override;
  // A sequence cut off by the end becomes U+FFFD.
  void finish() override;
  bool settled() const override { return m_cut && m_has_content; }

  // The decoded start: the whole stream when `cut()` is false.
  const std::string& text() const { return m_text; }
  bool cut() const { return m_cut; }
  // True when the stream holds nothing but Unicode white space.
  bool blank() const { return !m_has_content; }

 private:
  void take_decoded(std::string_view decoded);

  std::size_t m_kept_limit;
  std::size_t m_kept = 0;
  std::string m_text;
  // Bytes of a sequence that the previous piece ended inside.
  std::string m_pending;
  // The latest piece decoded; kept to reuse its memory for the next piece.
  std::string m_decoded;
  bool m_cut = false;
  bool m_has_content = false;
};

}  // namespace kw
