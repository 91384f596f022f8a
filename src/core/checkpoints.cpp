/*
 * Writes, undoes and prunes checkpoint records, one file per tool call. A record is a text header
 * followed by the file's previous bytes: the magic line, the time in nanoseconds, whether the file
 * existed, the SHA-256 of what the tool wrote, then the path's length and the path itself. keep
 * writes a record and then calls prune, which drops the oldest records once their sizes together
 * pass the limit. undo finds each record by its hashed call id in any conversation folder, checks
 * every file, then restores them newest first. keep_only_listed removes whole conversation
 * folders, and each public operation holds m_lock throughout.
 */
#include "core/checkpoints.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/os_error.h"
#include "core/state_files.h"

namespace kw {
namespace {

constexpr std::string_view RECORD_SUFFIX = ".checkpoint";
constexpr std::string_view RECORD_MAGIC = "kestrova checkpoint 1\n";
// Marks a conversation folder whose conversation a saved list has held.
constexpr const char* LISTED_MARKER = "listed";
// How long the records of a conversation no saved list has held yet are
// kept: the list is saved within seconds of a change, so a day is ample.
constexpr auto UNLISTED_GRACE = std::chrono::hours(24);
// A record's header is short; its path is a file path.
constexpr std::size_t HEADER_READ_LIMIT = 8192;

constexpr std::string_view NO_RECORD_TEXT =
    "No record of this change is kept (it may have been pruned to save space); nothing was "
    "undone.";

// A parsed record header. written stays a hex text so that undo can compare it directly with a
// hash of the file's present content.
struct Header {
  std::int64_t time = 0;
  bool existed = false;
  std::string written;
  std::string path;
  // Where the previous content starts in the record.
  std::size_t content_at = 0;
};

// file is the record's own location on disk; undo removes it after a successful restore.
struct Record {
  std::string file;
  Header header;
  std::string before;
};

std::string header_text(std::int64_t time, bool existed, std::string_view written,
                        const std::string& path) {
  // The path is written with its length before it, so a path holding a newline still parses:
  // "/tmp/a/b.txt" becomes "path 12\n/tmp/a/b.txt\n".
  return std::string(RECORD_MAGIC) + "time " + std::to_string(time) + "\nexisted " +
         (existed ? "1" : "0") + "\nwritten " + std::string(written) + "\npath " +
         std::to_string(path.size()) + "\n" + path + "\n";
}

// Takes "{key} {value}\n" off the front of `text`.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  const std::size_t end = text.find('\n');
  // The line needs a newline, the exact key and then one space; on any mismatch text is left as it
  // was.
  if (end == std::string_view::npos || !text.starts_with(key) || text.size() <= key.size() ||
      text[key.size()] != ' ') {
    return std::nullopt;
  }
  // For "time 17\nexisted 1\n..." with key "time" this yields "17" and leaves text at "existed
  // 1\n...".
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

template <typename Number>
std::optional<Number> to_number(std::optional<std::string_view> text) {
  Number number{};
  // A missing line, or text that does not begin with a number, gives nothing.
  if (!text || std::from_chars(text->data(), text->data() + text->size(), number).ec != std::errc())
    return std::nullopt;
  return number;
}

// Fields are read in a fixed order, and any missing one makes the whole header unreadable.
std::optional<Header> parse_header(std::string_view bytes) {
  std::string_view rest = bytes;
  if (!rest.starts_with(RECORD_MAGIC))
    return std::nullopt;
  rest.remove_prefix(RECORD_MAGIC.size());
  Header header;
  const auto time = to_number<std::int64_t>(take_line(rest, "time"));
  const auto existed = take_line(rest, "existed");
  const auto written = take_line(rest, "written");
  const auto path_size = to_number<std::size_t>(take_line(rest, "path"));
  // The path must be followed by its newline; otherwise a truncated record would yield a shortened
  // path.
  if (!time || !existed || !written || !path_size || rest.size() < *path_size + 1 ||
      rest[*path_size] != '\n') {
    return std::nullopt;
  }
  header.time = *time;
  // Only "1" means the file existed; any other value reads as false.
  header.existed = *existed == "1";
  header.written = std::string(*written);
  header.path = std::string(rest.substr(0, *path_size));
  // Bytes consumed before the path, plus the path and its newline: with 60 bytes consumed and a
  // path of 12, the content starts at 73.
  header.content_at = bytes.size() - rest.size() + *path_size + 1;
  return header;
}

Result<Record> read_record(const std::string& file) {
  auto bytes = read_whole_file(file);
  if (!bytes)
    return fail(bytes.error());
  const auto header = parse_header(*bytes);
  // A file whose header does not parse is reported like a missing record, not as a read error.
  if (!header)
    return fail(std::string(NO_RECORD_TEXT));
  return Record{file, *header, bytes->substr(header->content_at)};
}

std::optional<Header> read_header(const std::string& file) {
  auto opened = open_regular_file(file);
  if (!opened)
    return std::nullopt;
  // Only the first 8192 bytes are read. A header longer than that parses as nothing, and prune
  // then counts the record as time 0.
  const auto bytes = read_up_to(opened->get(), HEADER_READ_LIMIT);
  return bytes ? parse_header(*bytes) : std::nullopt;
}

// Creates a folder for its owner alone, narrowing one that exists.
Result<void> create_private_folder(const std::string& path) {
  // An existing folder is accepted, and chmod then narrows its permission bits to 0700 as well.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(os_error_text(errno));
  if (::chmod(path.c_str(), 0700) != 0)
    return fail(os_error_text(errno));
  return {};
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  (void)read_folder(folder, [&](const FolderItem& item) {
    names.emplace_back(item.name());
    return FolderReading::Continue;
  });
  return names;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // Errors are ignored, so a folder that cannot be removed simply stays.
  std::filesystem::remove_all(path, ignored);
}

// What a file the undo touches holds before it, to check it and, should a
// later restore fail, to put it back.
struct FoundFile {
  std::optional<std::string> content;  // nothing: there is no file
  mode_t mode = 0644;
};

// Records hold where the write landed, links resolved, so a link found there
// now was put in since: it is never followed, and its content counts as
// changed.
Result<std::optional<FoundFile>> find_file(const std::string& path) {
  struct stat info {};
  // lstat does not follow a link, so a link in place of the file is detected instead of read
  // through.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return FoundFile{};
    return fail(os_error_text(errno));
  }
  if (S_ISLNK(info.st_mode))
    return std::nullopt;
  auto file = open_regular_file(path);
  if (!file)
    return fail(file.error());
  auto content = read_up_to(file->get());
  if (!content)
    return fail(content.error());
  // Only the permission and special bits are kept, so that a restore can reapply them.
  return FoundFile{std::move(*content), info.st_mode & 07777};
}

Result<void> put_back(const std::string& path, const FoundFile& file) {
  if (!file.content) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(os_error_text(errno));
    return {};
  }
  return replace_file_atomically(path, *file.content, file.mode);
}

tl::unexpected<std::string> changed(const std::string& path) {
  return fail(path + " has changed since the change was made; nothing was undone.");
}

std::optional<std::string> hash_of(const std::optional<std::string>& content) {
  // A missing file has no hash, so it never matches a record's written hash, which is always
  // present.
  if (!content)
    return std::nullopt;
  return sha256_hex(*content);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, so the text is 64 hex digits, high nibble first: the byte 0x3f becomes
  // "3f".
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(DIGITS[digest[i] >> 4]);
    text.push_back(DIGITS[digest[i] & 0xF]);
  }
  return text;
}

Checkpoints::Checkpoints(std::string data_dir, std::uint64_t space_limit)
    : m_data_dir(std::move(data_dir)), m_space_limit(space_limit) {}

std::string Checkpoints::folder() const {
  return m_data_dir + "/" + CHECKPOINTS_FOLDER;
}

Result<void> Checkpoints::keep(const std::string& conversation_id, const std::string& call_id,
                               const std::string& path, const std::optional<std::string>& before,
                               std::string_view after) {
  const std::lock_guard lock(m_lock);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string record = header_text(now, before.has_value(), sha256_hex(after), path);
  if (before)
    record += *before;
  // A record larger than the whole limit is refused before any folder or file is created.
  if (record.size() > m_space_limit)
    return fail("The previous content is too large to keep.");

  const std::string conversation = folder() + "/" + sha256_hex(conversation_id);
  // Outer folders come first; the data folder goes through create_data_dir, while the checkpoints
  // and conversation folders get 0700.
  for (const std::string& needed : {m_data_dir, folder(), conversation}) {
    auto created = needed == m_data_dir ? create_data_dir(needed) : create_private_folder(needed);
    if (!created)
      return created;
  }
  // A second keep for the same call id in the same conversation replaces the earlier record.
  const std::string file = conversation + "/" + sha256_hex(call_id) + std::string(RECORD_SUFFIX);
  if (auto written = replace_file_atomically(file, record, 0600); !written)
    return written;
  // The just-written record has the latest time, so it is counted first and fits by the check
  // above, unless another record carries a later time.
  prune();
  return {};
}

void Checkpoints::prune() {
  struct Entry {
    std::string file;
    std::int64_t time;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  for (const std::string& conversation : entries_of(folder())) {
    const std::string path = folder() + "/" + conversation;
    for (const std::string& name : entries_of(path)) {
      // Names starting with a dot, and files without the record suffix (such as the listed
      // marker), are neither counted nor removed.
      if (!name.ends_with(RECORD_SUFFIX) || name.starts_with('.'))
        continue;
      const std::string file = path + "/" + name;
      struct stat info {};
      if (::stat(file.c_str(), &info) != 0)
        continue;
      const auto header = read_header(file);
      // A record whose header cannot be read gets time 0, so it sorts last and is removed first.
      entries.push_back(
          {file, header ? header->time : 0, static_cast<std::uint64_t>(info.st_size)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.time > b.time; });
  // The running total includes headers, because st_size is the whole file. With a limit of 100 and
  // sizes newest first of 40, 50, 30 and 10, the totals are 40, 90, 120 and 130, so the last two
  // are unlinked.
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    total += entry.size;
    if (total > m_space_limit)
      ::unlink(entry.file.c_str());
  }
}

Result<void> Checkpoints::undo(const std::vector<std::string>& call_ids) {
  const std::lock_guard lock(m_lock);
  // Conversation folders are listed once; a record is looked for in each folder, in the order they
  // were read, and the first hit wins.
  const std::vector<std::string> conversations = entries_of(folder());
  std::vector<Record> records;
  std::set<std::string> seen;
  for (const std::string& id : call_ids) {
    const std::string name = sha256_hex(id) + std::string(RECORD_SUFFIX);
    // Duplicate call ids are compared by their hashed file name and undone once.
    if (!seen.insert(name).second)
      continue;
    std::optional<Record> found;
    for (const std::string& conversation : conversations) {
      const std::string file = folder() + "/" + conversation + "/" + name;
      if (::access(file.c_str(), F_OK) != 0)
        continue;
      auto record = read_record(file);
      // An unreadable record, or an id with no record below, fails the whole undo before any file
      // is touched.
      if (!record)
        return fail(std::move(record.error()));
      found = std::move(*record);
      break;
    }
    if (!found)
      return fail(std::string(NO_RECORD_TEXT));
    records.push_back(std::move(*found));
  }
  // Newest first; records with equal times keep the order of call_ids.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.header.time > b.header.time; });

  // Every file is checked, as each newer undo leaves it, before any changes.
  std::map<std::string, FoundFile> found;
  // Tracks what each path should hold as the undo proceeds. If A wrote "x" over "v" and B later
  // wrote "y" over "x", a file holding "y" passes B's check, the expectation becomes hash("x"),
  // A's check passes, and the expectation becomes hash("v").
  std::map<std::string, std::optional<std::string>> expected_hash;
  for (const Record& record : records) {
    const std::string& path = record.header.path;
    if (!found.contains(path)) {
      auto file = find_file(path);
      if (!file)
        return fail(path + " cannot be read (" + file.error() + "); nothing was undone.");
      // A link now at the path counts as a changed file.
      if (!*file)
        return changed(path);
      expected_hash[path] = hash_of((*file)->content);
      found.emplace(path, std::move(**file));
    }
    if (expected_hash[path] != record.header.written)
      return changed(path);
    expected_hash[path] =
        record.header.existed ? std::optional(sha256_hex(record.before)) : std::nullopt;
  }

  std::set<std::string> touched;
  for (const Record& record : records) {
    const std::string& path = record.header.path;
    touched.insert(path);
    // The restored file gets the mode it has now; a path that had no file uses FoundFile's default
    // of 0644. When several records name one path, the oldest record is restored last, so its
    // content is what remains.
    const FoundFile previous{record.header.existed ? std::optional(record.before) : std::nullopt,
                             found[path].mode};
    if (auto restored = put_back(path, previous); !restored) {
      // touched already holds the failing path, so it too gets its found content back. Failures of
      // this rollback are ignored.
      for (const std::string& back : touched)
        (void)put_back(back, found[back]);
      return fail("Cannot restore " + path + ": " + restored.error() + "; nothing was undone.");
    }
  }
  // Records are removed only after every restore has succeeded; unlink failures are ignored.
  for (const Record& record : records)
    ::unlink(record.file.c_str());
  return {};
}

void Checkpoints::keep_only_listed(const std::set<std::string>& listed) {
  const std::lock_guard lock(m_lock);
  std::set<std::string> listed_names;
  // Folder names are hashes of conversation ids, so the listed ids are hashed before being
  // compared.
  for (const std::string& id : listed)
    listed_names.insert(sha256_hex(id));
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const std::string& conversation : entries_of(folder())) {
    const std::string path = folder() + "/" + conversation;
    const std::string marker = path + "/" + LISTED_MARKER;
    if (listed_names.contains(conversation)) {
      // The marker records that a saved list once held this conversation.
      if (::access(marker.c_str(), F_OK) != 0)
        (void)replace_file_atomically(marker, "", 0600);
      continue;
    }
    std::error_code error;
    const auto changed = std::filesystem::last_write_time(path, error);
    // An unlisted folder with a marker was listed before, so it goes at once. Without a marker it
    // goes only once its last change is over a day old. If that time cannot be read, the folder
    // stays.
    if (::access(marker.c_str(), F_OK) == 0 || (!error && now - changed > UNLISTED_GRACE))
      remove_tree(path);
  }
}

}  // namespace kw
