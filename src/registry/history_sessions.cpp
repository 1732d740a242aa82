#include "registry/history_sessions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/summary.h"
#include "platform/file.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::registry::history";
// Manifest bytes read at a time.
constexpr std::size_t kReadChunk = 1 << 20;
// The most a line buffer starts with; it grows beyond for a longer line.
constexpr std::uint64_t kFirstBufferMax = 64 << 20;
// File entries checked together, inside one small session of their own.
constexpr std::size_t kEntryBatch = 1024;

std::filesystem::path manifest_path(const std::filesystem::path& root) { return root / kManifestFileName; }

tl::unexpected<std::string> read_failed(const std::error_code& error) {
  return fail("Failed to read manifest: " + platform::error_text(error));
}

struct ManifestLine {
  std::uint64_t offset = 0;  // of its first byte in the file
  std::size_t number = 0;    // from 1
  std::string_view bytes;    // without its line feed; valid until the reader's next call
};

// The lines of a manifest file from a given offset, read a chunk at a time into one buffer
// that holds only the line at hand (and the start of the next), and grows only for a line
// longer than itself.
class LineReader {
 public:
  // `expected`: about how many bytes there are from `offset` on; the buffer starts that large
  // (within bounds, and one byte more to see the end), so a long line is not copied again
  // each time the buffer grows.
  LineReader(platform::File file, std::uint64_t offset, std::uint64_t expected)
      : file_(std::move(file)),
        read_at_(offset),
        offset_(offset),
        first_capacity_(
            static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, kReadChunk, kFirstBufferMax))) {}

  // The next line; none at the end of the file.
  platform::IoResult<std::optional<ManifestLine>> next() {
    for (;;) {
      const std::string_view held = buffer_ ? std::string_view(buffer_.get() + start_, end_ - start_) : "";
      const std::size_t feed = held.find('\n', scanned_ - start_);
      if (feed != std::string_view::npos) return std::optional(take_line(start_ + feed, 1));
      scanned_ = end_;
      if (at_end_) {
        if (start_ == end_) return std::optional<ManifestLine>();
        return std::optional(take_line(end_, 0));
      }
      if (auto filled = fill(); !filled) return tl::unexpected(filled.error());
    }
  }

 private:
  ManifestLine take_line(std::size_t end, std::size_t separator) {
    ManifestLine line{offset_, ++number_, std::string_view(buffer_.get() + start_, end - start_)};
    offset_ += end - start_ + separator;
    start_ = end + separator;
    scanned_ = start_;
    return line;
  }

  // Moves what is not handed out yet to the front (into a larger buffer when it fills the
  // whole one) and reads as much as fits after it, a chunk at most.
  platform::IoResult<void> fill() {
    const std::size_t held = end_ - start_;
    if (held == capacity_) {
      const std::size_t capacity = std::max({2 * capacity_, held + kReadChunk, first_capacity_});
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (held > 0) std::memcpy(grown.get(), buffer_.get() + start_, held);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    } else if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, held);
    }
    scanned_ -= start_;
    start_ = 0;
    end_ = held;
    const std::size_t room = std::min(kReadChunk, capacity_ - end_);
    auto read = file_.read_at(read_at_, std::as_writable_bytes(std::span(buffer_.get() + end_, room)));
    if (!read) return tl::unexpected(read.error());
    end_ += *read;
    read_at_ += *read;
    at_end_ = *read == 0;
    return {};
  }

  platform::File file_;
  std::uint64_t read_at_;  // the file offset of the next chunk
  std::uint64_t offset_;   // the file offset of buffer_[start_]
  const std::size_t first_capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // the first byte not yet handed out
  std::size_t end_ = 0;      // the end of the bytes read
  std::size_t scanned_ = 0;  // no line feed between start_ and here
  std::size_t number_ = 0;
  bool at_end_ = false;
};

// The text a manifest reader parses: invalid UTF-8 replaced (in `replaced`), white space
// trimmed.
std::string_view line_text(std::string_view bytes, std::string& replaced) {
  if (text::is_valid_utf8(bytes)) return text::trim(bytes);
  replaced = text::lossy_utf8(bytes);
  return text::trim(replaced);
}

// Where the parts of a session line lie: the elements of its `files` array, and the rest.
struct LineLayout {
  std::size_t files_open = 0;   // just after the array's '['
  std::size_t files_close = 0;  // at the array's ']'
  std::vector<std::string_view> entries;
};

// Walks JSON text without building its values: strings, nesting and separators only. What it
// marks is checked afterwards by the real parser, piece by piece; whatever does not look
// like a session line with a `files` array gets no layout.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : text_(text) {}

  std::optional<LineLayout> layout() {
    LineLayout layout;
    bool found = false;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    for (;;) {
      const std::size_t key_start = pos_;
      if (!skip_string()) return std::nullopt;
      const std::string_view key = text_.substr(key_start, pos_ - key_start);
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      const bool files = !found && key == "\"files\"";
      if (files ? !skip_entries(layout) : !skip_value()) return std::nullopt;
      found = found || files;
      skip_space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
      skip_space();
    }
    skip_space();
    if (pos_ != text_.size() || !found) return std::nullopt;
    return layout;
  }

 private:
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool skip_string() {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') ++pos_;
    }
    return false;
  }

  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    const char first = text_[pos_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') return skip_scalar();
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  // The bytes that end a number, true, false or null.
  static constexpr std::array<bool, 256> kEndsScalar = [] {
    std::array<bool, 256> ends{};
    for (const char c : std::string_view(",:{}[]\" \t\r\n")) ends[static_cast<unsigned char>(c)] = true;
    return ends;
  }();

  bool skip_scalar() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !kEndsScalar[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    return pos_ > start;
  }

  bool skip_entries(LineLayout& layout) {
    if (!take('[')) return false;
    layout.files_open = pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      layout.files_close = pos_++;
      return true;
    }
    for (;;) {
      const std::size_t start = pos_;
      if (!skip_value()) return false;
      layout.entries.push_back(text_.substr(start, pos_ - start));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        layout.files_close = pos_++;
        return true;
      }
      if (!take(',')) return false;
      skip_space();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<ImportSession> parse_session(std::string_view text, stored_json::IgnoredKeys* ignored = nullptr) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  return import_session_from_json(*value, ignored);
}

// The line with its `files` array emptied, read as a session.
Result<ImportSession> parse_header(std::string_view line, const LineLayout& layout,
                                   stored_json::IgnoredKeys* ignored = nullptr) {
  std::string text;
  text.reserve(layout.files_open + line.size() - layout.files_close);
  text.append(line.substr(0, layout.files_open)).append(line.substr(layout.files_close));
  return parse_session(text, ignored);
}

// Adds the keys that a batch of entries read as absent to `ignored`, numbered as in their
// line: the batch's entry n is the line's entry `first` + n.
void note_entry_keys(stored_json::IgnoredKeys& batch, std::size_t first, stored_json::IgnoredKeys* ignored) {
  if (ignored == nullptr) return;
  constexpr std::string_view kEntry = "files[";
  for (auto& key : batch) {
    const std::size_t close = key.key.find(']');
    if (key.key.starts_with(kEntry) && close != std::string::npos) {
      const std::string index = key.key.substr(kEntry.size(), close - kEntry.size());
      key.key = fmt::format("files[{}]{}", first + std::stoull(index), key.key.substr(close + 1));
    }
    ignored->push_back(std::move(key));
  }
}

// File entries read by the manifest's own reader, as the entries of a session whose other
// fields are fixed and valid: every entry is judged exactly as in its own line.
Result<std::vector<ManifestFileEntry>> parse_entries(std::span<const std::string_view> entries, std::size_t first = 0,
                                                     stored_json::IgnoredKeys* ignored = nullptr) {
  static const std::string head = [] {
    nlohmann::ordered_json frame;
    frame["timestamp"] = "";
    frame["app_version"] = "";
    frame["source_path"] = "";
    frame["volume_serial"] = nullptr;
    ImportSummary summary;
    summary.status = "complete";
    frame["summary"] = import_summary_to_json(summary);
    frame["files"] = nlohmann::ordered_json::array();
    std::string text = frame.dump();
    return text.substr(0, text.size() - 2);  // up to and with the array's '['
  }();
  std::string text = head;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += entries[i];
  }
  text += "]}";
  stored_json::IgnoredKeys batch;
  auto session = parse_session(text, &batch);
  if (!session) return fail(session.error());
  note_entry_keys(batch, first, ignored);
  return std::move(session->files);
}

void tally(HistorySession& session, const std::vector<ManifestFileEntry>& files) {
  for (const ManifestFileEntry& file : files) {
    ++session.file_count;
    if (file.verified) ++session.verified_file_count;
    session.file_bytes += file.size_bytes;
  }
}

HistorySession from_whole(ImportSession whole) {
  HistorySession session;
  tally(session, whole.files);
  whole.files.clear();
  session.header = std::move(whole);
  return session;
}

// The line read piece by piece: its header, then its entries a batch at a time. Whatever
// the pieces refuse is read again whole, so a malformed line is refused with the reader's
// own words. `ignored` learns the keys read as absent.
Result<HistorySession> history_session_of(std::string_view line, stored_json::IgnoredKeys& ignored) {
  const auto whole = [&]() -> Result<HistorySession> {
    ignored.clear();
    auto session = parse_session(line, &ignored);
    if (!session) return fail(session.error());
    return from_whole(std::move(*session));
  };
  const std::optional<LineLayout> layout = Skimmer(line).layout();
  if (!layout) return whole();
  auto header = parse_header(line, *layout, &ignored);
  if (!header) return whole();
  HistorySession session;
  session.header = std::move(*header);
  const std::span<const std::string_view> entries(layout->entries);
  for (std::size_t first = 0; first < entries.size(); first += kEntryBatch) {
    auto files = parse_entries(entries.subspan(first, std::min(kEntryBatch, entries.size() - first)), first, &ignored);
    if (!files) return whole();
    tally(session, *files);
  }
  return session;
}

}  // namespace

nlohmann::ordered_json HistorySession::serialize() const {
  nlohmann::ordered_json json = import_session_to_json(header);
  json.erase("files");
  json["file_count"] = file_count;
  json["verified_file_count"] = verified_file_count;
  json["file_bytes"] = file_bytes;
  json["line_offset"] = line_offset;
  return json;
}

Result<std::vector<HistorySession>> read_history_sessions(const std::filesystem::path& root) {
  const std::filesystem::path path = manifest_path(root);
  if (!platform::stat(path)) return std::vector<HistorySession>();
  auto file = platform::File::open_read(path);
  if (!file) return read_failed(file.error());
  const auto size = file->stat();
  if (!size) return read_failed(size.error());
  LineReader lines(std::move(*file), 0, size->size);
  std::vector<HistorySession> sessions;
  for (;;) {
    auto line = lines.next();
    if (!line) return read_failed(line.error());
    if (!*line) break;
    std::string replaced;
    const std::string_view text = line_text((*line)->bytes, replaced);
    if (text.empty()) continue;
    stored_json::IgnoredKeys ignored;
    auto session = history_session_of(text, ignored);
    if (!session) {
      log::warn(kLogTarget, "Skipping malformed manifest line: " + session.error(),
                {{"manifest", path_to_string(path)}, {"line", (*line)->number}});
      continue;
    }
    for (const auto& key : ignored) {
      log::warn(kLogTarget, fmt::format("Reading `{}` of a manifest line as absent: {}", key.key, key.error),
                {{"manifest", path_to_string(path)}, {"line", (*line)->number}, {"key", key.key}});
    }
    session->line_offset = (*line)->offset;
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

Result<std::vector<ManifestFileEntry>> read_session_files(const std::filesystem::path& root, std::uint64_t line_offset,
                                                          std::uint64_t first, std::uint64_t count) {
  const std::filesystem::path path = manifest_path(root);
  const auto no_session = [&] {
    return fail(fmt::format("No import session begins at byte {} of {}", line_offset, path_to_string(path)));
  };
  auto file = platform::File::open_read(path);
  if (!file) return read_failed(file.error());
  if (line_offset > 0) {
    std::byte before{};
    auto read = file->read_at(line_offset - 1, std::span(&before, 1));
    if (!read) return read_failed(read.error());
    if (*read != 1 || before != std::byte{'\n'}) return no_session();
  }
  const auto size = file->stat();
  if (!size) return read_failed(size.error());
  LineReader lines(std::move(*file), line_offset, size->size > line_offset ? size->size - line_offset : 0);
  auto line = lines.next();
  if (!line) return read_failed(line.error());
  if (!*line) return no_session();
  std::string replaced;
  const std::string_view text = line_text((*line)->bytes, replaced);

  const auto slice = [&](auto& items) {
    const std::size_t begin = std::min<std::uint64_t>(first, items.size());
    const std::size_t end = begin + std::min<std::uint64_t>(count, items.size() - begin);
    return std::span(items).subspan(begin, end - begin);
  };
  const std::optional<LineLayout> layout = Skimmer(text).layout();
  if (layout && parse_header(text, *layout)) {
    auto files = parse_entries(slice(layout->entries));
    if (files) return files;
  }
  auto whole = parse_session(text);
  if (!whole) return no_session();
  const auto kept = slice(whole->files);
  return std::vector<ManifestFileEntry>(kept.begin(), kept.end());
}

}  // namespace quarvelline
