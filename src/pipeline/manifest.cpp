/*
 * Keeps a log of imports in a destination root, one JSON object per line, appended under a file
 * lock and read back line by line. For writing, a session's JSON is split at its empty `files`
 * array and the entries are streamed between the halves; both write functions end in append_line,
 * which takes back a line it could not finish. Reading skips a malformed line and goes on with the
 * next. Disk space for the coming line can be held in placeholder files before the copies, and is
 * given back right before the line is written.
 */
#include "pipeline/manifest.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pipeline/copy_plan.h"
#include "platform/file.h"
#include "platform/process.h"
#include "util/escaped_bytes.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/rfc3339.h"
#include "util/stored_json.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kAppVersion = "0.8.2";
constexpr std::string_view kManifestTarget = "quarvelline::pipeline::manifest";

std::filesystem::path manifest_path(const std::filesystem::path& root) { return root / kManifestFileName; }

// The empty text for the root means that the join in manifest_path_bytes puts no separator after
// it.
std::string component_bytes(const PathComponent& component) {
  switch (component.kind) {
    case PathComponent::Kind::ParentDir: return "..";
    case PathComponent::Kind::RootDir: return "";
    default: return component.text;
  }
}

// The exact bytes of a listed path, kept only when its text cannot hold them.
std::optional<std::string> raw_unless_utf8(std::string bytes) {
  // A name with the lone byte 0xE9 is not valid UTF-8 and is kept here; a plain ASCII name gives
  // nothing, and its entry then has no raw field.
  if (text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The ordered JSON type keeps the keys in the order they are set. Raw bytes go in escaped, because
// dump() throws on a string that is not valid UTF-8.
nlohmann::ordered_json file_entry_json(const ManifestFileEntry& entry) {
  nlohmann::ordered_json json;
  json["source"] = entry.source;
  json["destination"] = entry.destination;
  json["blake3_hash"] = entry.blake3_hash;
  json["size_bytes"] = entry.size_bytes;
  json["verified"] = entry.verified;
  if (entry.source_raw) json["source_raw"] = text::escape_bytes(*entry.source_raw);
  if (entry.destination_raw) json["destination_raw"] = text::escape_bytes(*entry.destination_raw);
  return json;
}

// An optional escaped-bytes field; a bad escape makes the entry invalid.
Result<std::optional<std::string>> optional_bytes(const json::Value& value, std::string_view key) {
  // Three outcomes are kept apart: an error for a field that cannot be read, an empty optional for
  // one that is not there, and the unescaped bytes.
  auto escaped = stored_json::optional_string(value, key);
  if (!escaped) return fail(escaped.error());
  if (!*escaped) return std::optional<std::string>();
  auto bytes = text::unescape_bytes(**escaped);
  if (!bytes) return fail(fmt::format("invalid `{}`: {}", key, bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// A required field that is missing or of the wrong type fails the entry, and
// import_session_from_json then fails the whole session. The raw fields are treated more mildly,
// since the text fields can stand in for them.
Result<ManifestFileEntry> file_entry_from_json(const json::Value& value, std::size_t index,
                                               stored_json::IgnoredKeys* ignored) {
  if (auto ok = stored_json::expect_record(value, "file entry"); !ok) return fail(ok.error());
  ManifestFileEntry entry;
  auto source = stored_json::required_string(value, "source");
  if (!source) return fail(source.error());
  auto destination = stored_json::required_string(value, "destination");
  if (!destination) return fail(destination.error());
  auto hash = stored_json::required_string(value, "blake3_hash");
  if (!hash) return fail(hash.error());
  auto size = stored_json::required_u64(value, "size_bytes");
  if (!size) return fail(size.error());
  auto verified = stored_json::required_bool(value, "verified");
  if (!verified) return fail(verified.error());
  // A damaged raw field is noted in `ignored` under a name such as files[3].source_raw and read as
  // absent, so source_path() falls back to the text.
  const auto raw = [&](std::string_view key) {
    return stored_json::or_absent(optional_bytes(value, key), fmt::format("files[{}].{}", index, key), ignored);
  };
  return ManifestFileEntry{std::move(*source), std::move(*destination), std::move(*hash),      *size,
                           *verified,          raw("source_raw"),       raw("destination_raw")};
}

Result<PipelineErrorEntry> error_entry_from_json(const json::Value& value) {
  if (auto ok = stored_json::expect_record(value, "error entry"); !ok) return fail(ok.error());
  auto file = stored_json::required_string(value, "file");
  if (!file) return fail(file.error());
  auto message = stored_json::required_string(value, "message");
  if (!message) return fail(message.error());
  return PipelineErrorEntry{std::move(*file), std::move(*message)};
}

// One bad entry fails the whole list. The session reader then reads the list as absent instead of
// giving up the session.
Result<std::optional<std::vector<PipelineErrorEntry>>> optional_errors(const json::Value& session) {
  const json::Value* errors = session.find("errors");
  // A missing key and an explicit null mean the same: no list.
  if (errors == nullptr || errors->kind == json::Kind::Null) return std::optional<std::vector<PipelineErrorEntry>>();
  if (!errors->is_array()) return fail("invalid type for `errors`, expected an array");
  std::vector<PipelineErrorEntry> entries;
  for (const auto& item : errors->items) {
    auto entry = error_entry_from_json(item);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return std::optional(std::move(entries));
}

}  // namespace

// Returns the candidates that hold at least one record's destination, in their given order and
// spelling, with repeats of one root left out. Records outside all candidates have no effect.
std::vector<std::filesystem::path> roots_that_received_files(const std::vector<CopyRecord>& records,
                                                             const std::vector<std::filesystem::path>& candidates) {
  // Runs parallel to `candidates` and `received`: index i means the same root in all three.
  std::vector<PathKey> keys;
  for (const auto& candidate : candidates) keys.emplace_back(candidate);
  // One key at a time: a card's destinations are not all held at once.
  std::vector<bool> received(candidates.size(), false);
  for (const auto& record : records) {
    const PathKey destination(record.destination);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The loop does not stop at the first match, because roots can be nested: /a/b/x.jpg marks
      // both /a and /a/b. Testing received[i] first saves the path comparison for roots already
      // known.
      if (!received[i] && destination.starts_with(keys[i])) received[i] = true;
    }
  }
  std::vector<std::filesystem::path> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Looks for the same key among the earlier ones. With candidates /x, /y, /x the third finds
    // the first and is dropped, so one root does not get two lines for one import.
    const bool repeated = std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
                          keys.begin() + static_cast<std::ptrdiff_t>(i);
    if (received[i] && !repeated) kept.push_back(candidates[i]);
  }
  return kept;
}

// Gives the path relative to `root`, joined with "/", or the full path when it does not lie below
// `root`. The bytes are exact and may not be valid UTF-8; manifest_path_text makes them readable.
std::string manifest_path_bytes(const std::filesystem::path& path, const std::filesystem::path& root) {
  const PathKey path_key(path);
  const PathKey root_key(root);
  if (!path_key.starts_with(root_key)) return path.native();
  const std::vector<PathComponent> components = path_key.components();
  std::string relative;
  // Starts after the root's own components: for root /dst and path /dst/2024/a.jpg the result is
  // 2024/a.jpg. A path equal to the root gives an empty string.
  for (std::size_t i = root_key.components().size(); i < components.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += component_bytes(components[i]);
  }
  return relative;
}

// "/" ends any invalid sequence, so the text of the whole is the texts of its names joined.
std::string manifest_path_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  return text::lossy_utf8(manifest_path_bytes(path, root));
}

ManifestFileEntry manifest_entry_from_record(const CopyRecord& record, const std::filesystem::path& root) {
  // Used twice below: the text is made from it first and the move comes last. Braced initialisers
  // are evaluated in order, so the two must not be swapped.
  std::string destination = manifest_path_bytes(record.destination, root);
  return ManifestFileEntry{
      .source = path_to_string(record.source),
      .destination = text::lossy_utf8(destination),
      .blake3_hash = record.hash,
      .size_bytes = record.size_bytes,
      .verified = record.verified,
      .source_raw = raw_unless_utf8(record.source.native()),
      .destination_raw = raw_unless_utf8(std::move(destination)),
  };
}

// The raw bytes win when present, because the text then has replacement characters and would name
// a different file.
std::filesystem::path ManifestFileEntry::source_path() const { return source_raw ? *source_raw : source; }

// Relative to the manifest's root for entries written from records below it, so a caller has to
// join it to that root to reach the file.
std::filesystem::path ManifestFileEntry::destination_path() const {
  return destination_raw ? *destination_raw : destination;
}

// Collects what one root's line says about a run. The summary and the errors are the whole run's,
// while the files are narrowed to those below `root`. An empty record list gives a session with no
// files, which write_import_manifests uses as the frame of its line.
ImportSession ImportSession::build(const std::vector<CopyRecord>& records, const std::filesystem::path& root,
                                   const std::optional<SourceInfo>& source, const ImportSummary& summary,
                                   const std::vector<PipelineErrorEntry>& errors) {
  ImportSession session;
  session.timestamp = rfc3339_utc_now();
  session.app_version = std::string(kAppVersion);
  if (source) {
    session.source_path = source->source_path;
    session.volume_serial = source->volume_serial;
  }
  session.summary = summary;
  session.summary.failure_reason.reset();  // the reason is the import task's, never the file's
  const PathKey root_key(root);
  for (const auto& record : records) {
    // Compared as path keys, as in roots_that_received_files, so a root chosen there also finds
    // its records here.
    if (!PathKey(record.destination).starts_with(root_key)) continue;
    session.files.push_back(manifest_entry_from_record(record, root));
  }
  session.errors.assign(errors.begin(),
                        errors.begin() + static_cast<std::ptrdiff_t>(std::min(errors.size(), kManifestErrorsKept)));
  // Counts all errors, while the list above stops at kManifestErrorsKept, so a reader can tell
  // that the list was cut.
  session.error_count = errors.size();
  return session;
}

nlohmann::ordered_json import_session_to_json(const ImportSession& session) {
  nlohmann::ordered_json json;
  json["timestamp"] = session.timestamp;
  json["app_version"] = session.app_version;
  json["source_path"] = session.source_path;
  // A session without a serial writes null, so the key is there either way.
  json["volume_serial"] = session.volume_serial ? nlohmann::ordered_json(*session.volume_serial) : nullptr;
  json["summary"] = import_summary_to_json(session.summary);
  // Set to an array even when there are no entries: an untouched value would be written as null,
  // and session_frame searches for the empty brackets.
  json["files"] = nlohmann::ordered_json::array();
  for (const auto& entry : session.files) json["files"].push_back(file_entry_json(entry));
  // Without errors both keys are left out; the reader turns their absence into an empty list and a
  // count of 0.
  if (session.error_count == 0) return json;
  json["errors"] = nlohmann::ordered_json::array();
  for (const auto& error : session.errors) {
    json["errors"].push_back(nlohmann::ordered_json{{"file", error.file}, {"message", error.message}});
  }
  json["error_count"] = session.error_count;
  return json;
}

// The required fields and the summary are checked before the session is filled, and the first
// failure is returned. A null `files` fails as well, since an array is expected.
Result<ImportSession> import_session_from_json(const json::Value& value, stored_json::IgnoredKeys* ignored) {
  if (auto ok = stored_json::expect_record(value, "import session"); !ok) return fail(ok.error());
  ImportSession session;
  auto timestamp = stored_json::required_string(value, "timestamp");
  if (!timestamp) return fail(timestamp.error());
  auto app_version = stored_json::required_string(value, "app_version");
  if (!app_version) return fail(app_version.error());
  auto source_path = stored_json::required_string(value, "source_path");
  if (!source_path) return fail(source_path.error());
  auto volume_serial = stored_json::optional_string(value, "volume_serial");
  if (!volume_serial) return fail(volume_serial.error());
  auto summary_value = stored_json::required(value, "summary");
  if (!summary_value) return fail(summary_value.error());
  auto summary = import_summary_from_json(**summary_value, ignored);
  if (!summary) return fail(summary.error());
  auto files_value = stored_json::required(value, "files");
  if (!files_value) return fail(files_value.error());
  if (!(*files_value)->is_array()) return fail("invalid type for `files`, expected an array");

  session.timestamp = std::move(*timestamp);
  session.app_version = std::move(*app_version);
  session.source_path = std::move(*source_path);
  session.volume_serial = std::move(*volume_serial);
  session.summary = std::move(*summary);
  // Damage to the error fields does not cost the session its files: the count falls back to 0 and
  // the list to empty, with the key noted in `ignored`.
  session.error_count =
      stored_json::or_absent(stored_json::optional_u64(value, "error_count"), "error_count", ignored).value_or(0);
  session.errors =
      stored_json::or_absent(optional_errors(value), "errors", ignored).value_or(std::vector<PipelineErrorEntry>());
  for (const auto& item : (*files_value)->items) {
    // As earlier items have all been added by now, the size is the index of this item, which names
    // it in the ignored keys.
    auto entry = file_entry_from_json(item, session.files.size(), ignored);
    if (!entry) return fail(entry.error());
    session.files.push_back(std::move(*entry));
  }
  return session;
}

namespace {

// Lines are written out in pieces of about this size: the line of a large card is never
// held whole.
constexpr std::size_t kLinePiece = 1 << 20;

// The text of one line, handed to the file piece by piece while its lock is held.
class LineWriter {
 public:
  // Keeps a reference, so the file must outlive the writer. Text still pending when the writer is
  // destroyed is lost, which is why append_line ends with a flush.
  explicit LineWriter(platform::File& file) : file_(file) {}

  [[nodiscard]] platform::IoResult<void> add(std::string_view text) {
    pending_ += text;
    // The limit is checked after adding, so a piece can be longer than kLinePiece: 1,048,000
    // pending bytes plus an entry of 600 make 1,048,600, above 1,048,576, and go out together.
    if (pending_.size() < kLinePiece) return {};
    return flush();
  }
  [[nodiscard]] platform::IoResult<void> flush() {
    auto written = file_.write_all(pending_);
    // Cleared after a failed write too, so flushing again does not retry it. The caller has to
    // give up the line.
    pending_.clear();
    return written;
  }

 private:
  platform::File& file_;
  std::string pending_;
};

// The session's JSON object up to the opening of its `files` array, and the rest after that
// array's end: the entries' objects, comma-separated, go between. Together they are the
// compact JSON of the whole session.
struct SessionFrame {
  // Ends with the opening bracket of `files`.
  std::string head;
  // Begins with the closing bracket and ends with the line feed that finishes the line.
  std::string tail;
};

Result<SessionFrame> session_frame(const ImportSession& session) {
  ImportSession header = session;
  header.files.clear();
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8; the exception becomes an ordinary failure
    // here, before the manifest is opened.
    text = import_session_to_json(header).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Failed to serialize session: {}", e.what()));
  }
  // A quote inside a JSON string is escaped, so only the key itself reads like this.
  constexpr std::string_view kEmptyFiles = "\"files\":[]";
  const std::size_t at = text.find(kEmptyFiles);
  assert(at != std::string::npos && "a session always has its files");
  // The searched text is 10 characters long, so the split falls 9 after its start, between the two
  // brackets.
  const std::size_t split = at + kEmptyFiles.size() - 1;
  return SessionFrame{text.substr(0, split), text.substr(split) + '\n'};
}

// Produces the line's entries: calls `entry` with the compact JSON of each, in order.
using EntryProducer = std::function<void(const std::function<platform::IoResult<void>(std::string_view)>& entry)>;

// Appends the line `frame` + entries under an exclusive lock on the whole file.
Status append_line(const std::filesystem::path& root, const SessionFrame& frame, const EntryProducer& entries) {
  const std::filesystem::path path = manifest_path(root);
  const std::string shown = path_to_string(path);
  const auto write_failed = [&](const std::error_code& error) {
    return fail(fmt::format("Failed to write manifest at {}: {}", shown, platform::error_text(error)));
  };
  auto file = platform::File::open_append(path);
  if (!file) return fail(fmt::format("Failed to open manifest at {}: {}", shown, platform::error_text(file.error())));
  // flock is per open file, so this also excludes other threads of this process; the line
  // goes out while the lock is held, so lines never interleave.
  if (auto locked = file->lock_exclusive(); !locked) {
    return fail(fmt::format("Failed to lock manifest at {}: {}", shown, platform::error_text(locked.error())));
  }
  // Read under the lock, since another writer may have added a line while this one waited. This
  // size is where the file is cut back to if the line fails, which also removes a line feed added
  // below.
  const auto before = file->stat();
  if (!before) return write_failed(before.error());
  LineWriter line(*file);
  // An append cut short by a crash left a line without its line feed: end it first, so
  // this line is not joined to it and lost with it.
  platform::IoResult<void> written;
  if (before->size > 0) {
    std::byte last{};
    // In a file of 100 bytes this reads offset 99. An empty file has no last byte and skips the
    // check.
    auto read = file->read_at(before->size - 1, std::span(&last, 1));
    if (!read) return write_failed(read.error());
    if (*read == 1 && last != std::byte{'\n'}) written = line.add("\n");
  }
  if (written) written = line.add(frame.head);
  bool first = true;
  std::optional<std::string> unwritable;
  try {
    entries([&](std::string_view entry) {
      // A comma goes before all entries but the first. Once a write has failed nothing more is
      // added, even if the producer keeps calling; it gets the result back so that it can stop
      // early.
      if (written && !first) written = line.add(",");
      if (written) written = line.add(entry);
      first = false;
      return written;
    });
  } catch (const nlohmann::json::exception& e) {
    unwritable = fmt::format("Failed to serialize session: {}", e.what());
  }
  // An entry that cannot be serialised leaves `written` successful, so both are tested at each
  // step from here on.
  if (written && !unwritable) written = line.add(frame.tail);
  if (written && !unwritable) written = line.flush();
  // Comes after the flush, which hands over the last piece, so the sync covers the whole line.
  if (written && !unwritable) written = file->sync_data();
  // A line that cannot be written whole is taken back, so a full disk leaves no torn line.
  if (!written || unwritable) {
    (void)file->truncate(before->size);
    // Checked first because `written` may hold no error in this case; past this line it certainly
    // does.
    if (unwritable) return fail(*unwritable);
    return write_failed(written.error());
  }
  if (auto closed = file->close(); !closed) return write_failed(closed.error());
  // A manifest this line created is only durable once its folder is.
  if (before->size == 0) {
    if (auto synced = platform::sync_directory(root); !synced) return write_failed(synced.error());
  }
  return {};
}

}  // namespace

Status append_manifest(const std::filesystem::path& root, const ImportSession& session) {
  const auto frame = session_frame(session);
  if (!frame) return fail(frame.error());
  // The entries are produced while append_line holds the lock. A failed write just ends the loop,
  // as append_line keeps the error itself, and a dump() that throws is caught there too.
  return append_line(root, *frame, [&](const auto& entry) {
    for (const auto& file : session.files) {
      if (!entry(file_entry_json(file).dump())) return;
    }
  });
}

Result<std::vector<ImportSession>> read_manifest(const std::filesystem::path& root) {
  const std::filesystem::path path = manifest_path(root);
  // A root whose manifest cannot be found has no history, which is an empty list and not an error.
  if (!platform::stat(path)) return std::vector<ImportSession>();
  auto bytes = platform::read_file(path);
  if (!bytes) return fail("Failed to read manifest: " + platform::error_text(bytes.error()));
  // Replaces invalid bytes instead of refusing the file, so damage in one line does not keep the
  // others from being read.
  const std::string content = text::lossy_utf8(*bytes);

  std::vector<ImportSession> sessions;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    // Blank lines count too, so the number in a warning is the line's place in the file.
    ++line_number;
    std::size_t end = content.find('\n', start);
    const bool has_newline = end != std::string::npos;
    // A last line without a line feed is still tried: a complete one is kept, and a torn one fails
    // to parse and is skipped.
    if (!has_newline) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (has_newline && line.ends_with('\r')) line.remove_suffix(1);
    start = has_newline ? end + 1 : end;

    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto parsed = json::parse(trimmed);
    stored_json::IgnoredKeys ignored;
    // Turns a parse failure into the same result type, so invalid JSON and a wrong structure share
    // the skip below.
    auto session = parsed ? import_session_from_json(*parsed, &ignored) : Result<ImportSession>(fail(parsed.error()));
    if (!session) {
      log::warn(kManifestTarget, "Skipping malformed manifest line: " + session.error(),
                {{"manifest", path_to_string(path)}, {"line", line_number}});
      continue;
    }
    // Reached for accepted sessions alone; a skipped line gives its one warning above.
    for (const auto& key : ignored) {
      log::warn(kManifestTarget, fmt::format("Reading `{}` of a manifest line as absent: {}", key.key, key.error),
                {{"manifest", path_to_string(path)}, {"line", line_number}, {"key", key.key}});
    }
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

// Gives back whatever is still held, so a run that ends before writing its manifests does not keep
// the space.
ManifestRoom::~ManifestRoom() {
  for (const auto& [key, file] : files_) platform::give_back_room(file);
}

void ManifestRoom::take(const std::filesystem::path& root, std::uint64_t bytes) {
  // Shared by all ManifestRoom objects in the process. With the process id it keeps names apart:
  // process 4711 with counter 3 gives a name ending in 4711-3.
  static std::atomic<std::uint64_t> counter{0};
  // A root holds one placeholder at most. Without this, emplace would keep the old entry and the
  // new file would not be tracked.
  give_back(root);
  const std::filesystem::path path =
      root / fmt::format("{}{}-{}", kManifestRoomPrefix, platform::process_id(), counter.fetch_add(1));
  // Holding room is best effort: on failure nothing is recorded or reported.
  if (platform::hold_room(path, bytes)) files_.emplace(PathKey(root), path);
}

void ManifestRoom::give_back(const std::filesystem::path& root) {
  const auto found = files_.find(PathKey(root));
  if (found == files_.end()) return;
  platform::give_back_room(found->second);
  // Done after the path has been used, since `found` points into the map. With the entry gone, the
  // destructor does not give the same file back again.
  files_.erase(found);
}

// Estimates each root's manifest line from the plan and holds that much space. The sizes are first
// summed per destination step, then per root, because steps that share a root also share one line.
void take_manifest_room(ManifestRoom& room, const std::vector<CopyOp>& plan, const PipelineConfig& pipeline) {
  // A line holds a session header, summary and the first errors, then per copy its two
  // paths (a name that is not UTF-8 twice: as text and as escaped bytes), its hash and a few
  // fields; twice that leaves room for JSON escapes and duplicate suffixes.
  constexpr std::uint64_t kHeader = 8192;
  constexpr std::uint64_t kPerCopy = 160;
  const auto listed = [](const std::filesystem::path& path) -> std::uint64_t {
    const std::string& bytes = path.native();
    if (text::is_valid_utf8(bytes)) return bytes.size();
    return text::lossy_utf8(bytes).size() + text::escape_bytes(bytes).size();
  };
  std::map<std::uint64_t, std::uint64_t> bytes;  // by dest_index
  for (const CopyOp& op : plan) {
    for (const CopyTarget& target : op.targets) {
      // A 60-byte source and an 80-byte destination, both valid UTF-8, count as 2 * (160 + 60 +
      // 80) = 600 bytes.
      bytes[target.dest_index] += 2 * (kPerCopy + listed(op.source) + listed(target.destination));
    }
  }
  std::map<PathKey, std::pair<std::filesystem::path, std::uint64_t>> by_root;
  for (const auto& [dest_index, needed] : bytes) {
    // dest_index is a position in the pipeline's steps. One that is out of range, or names a
    // disabled step or another kind of step, gets no room.
    if (dest_index >= pipeline.steps.size()) continue;
    const auto* copy = std::get_if<CopyToDirectory>(&pipeline.steps[dest_index]);
    if (copy == nullptr || !copy->enabled) continue;
    const std::filesystem::path root = copy->destination_root;
    auto& entry = by_root[PathKey(root)];
    entry.first = root;
    // Added up before take() is called, because a second take() for the same root would replace
    // the first and hold too little.
    entry.second += needed;
  }
  // 100 copies of 600 bytes ask for 8192 + 60000 = 68192 bytes.
  for (const auto& [key, entry] : by_root) room.take(entry.first, kHeader + entry.second);
}

std::vector<ManifestWriteFailure> write_import_manifests(
    const std::vector<CopyRecord>& records, const PipelineConfig& pipeline, const std::optional<SourceInfo>& source,
    const ImportSummary& summary, const std::vector<PipelineErrorEntry>& errors, ManifestRoom* room) {
  std::vector<ManifestWriteFailure> failures;
  // A run that copied nothing leaves no line, even if it had errors.
  if (records.empty()) return failures;
  std::vector<std::filesystem::path> candidates;
  for (const auto& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled) continue;
    candidates.emplace_back(copy->destination_root);
  }
  // One time stamp for the run: its lines in several roots are known as one import.
  const std::string timestamp = rfc3339_utc_now();
  // Roots are handled one by one, and a failure in one does not keep the others from getting their
  // line.
  for (const auto& root : roots_that_received_files(records, candidates)) {
    // The line is written entry by entry from the records, never built whole.
    const PathKey root_key(root);
    const auto under_root = [&](const CopyRecord& record) { return PathKey(record.destination).starts_with(root_key); };
    // Must come before the append, so that the space held for this line is free when it is
    // written.
    if (room != nullptr) room->give_back(root);
    ImportSession header = ImportSession::build({}, root, source, summary, errors);
    // Replaces the time that build() took for itself, which could differ from root to root.
    header.timestamp = timestamp;
    const auto frame = session_frame(header);
    const Status appended = !frame ? Status(fail(frame.error())) : append_line(root, *frame, [&](const auto& entry) {
      for (const auto& record : records) {
        // Skipped records do not disturb the commas, as append_line counts the entries it is
        // handed and not the records.
        if (!under_root(record)) continue;
        if (!entry(file_entry_json(manifest_entry_from_record(record, root)).dump())) return;
      }
    });
    if (appended) continue;
    log::warn(kRunLogTarget, "Failed to write import manifest (non-fatal)",
              {{"dest_root", path_to_string(root)}, {"error", appended.error()}});
    // The number of files the lost line would have listed, found with the same test that chose its
    // entries.
    const auto listed = static_cast<std::size_t>(std::count_if(records.begin(), records.end(), under_root));
    failures.push_back(ManifestWriteFailure{root, appended.error(), listed});
  }
  return failures;
}

}  // namespace quarvelline
