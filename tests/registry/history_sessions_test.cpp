/*
 * Checks how import history is read from the manifest, which holds one JSON session per line.
 * read_history_sessions lists the sessions with their totals and the byte offset of their line,
 * and read_session_files later takes such an offset and returns a range of that session's entries.
 * The main test uses read_manifest as the reference: both readers get the same file of good, odd
 * and broken lines and must agree on sessions and warnings.
 */
#include "registry/history_sessions.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fault.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline::testing {
namespace {

// A session of `count` files, every third unverified, with names that hold what a JSON
// walker can trip on: quotes, back slashes, brackets and braces.
ImportSession session_of(int count, std::string timestamp) {
  ImportSession session;
  session.timestamp = std::move(timestamp);
  session.app_version = "0.8.2";
  session.source_path = "/media/CARD \"A\"";
  session.volume_serial = "ABCD-1234";
  session.summary.status = "complete";
  session.summary.files_copied = static_cast<std::uint64_t>(count);
  for (int i = 0; i < count; ++i) {
    // File 0 is named IMG_0[1]{"x\"}.JPG. In the JSON text its quotes and back slash are escaped,
    // so a scanner that misjudges an escape ends the string too early and then takes the brace for
    // structure.
    const std::string name = "IMG_" + std::to_string(i) + (i % 2 == 0 ? "[1]{\"x\\\"}.JPG" : ".JPG");
    session.files.push_back(ManifestFileEntry{"/media/CARD/DCIM/" + name, "2024/" + name, std::string(64, 'a'),
                                              static_cast<std::uint64_t>(100 + i), i % 3 != 0});
  }
  return session;
}

// dump() without an indent puts the session on a single line, as the manifest needs; the line feed
// is left to the caller.
std::string line_of(const ImportSession& session) { return import_session_to_json(session).dump(); }

struct ManifestReading {
  std::vector<ImportSession> sessions;
  std::vector<std::string> warnings;  // each warning's line number and text
};

ManifestReading by_read_manifest(const std::filesystem::path& root) {
  // Opened before the read, because the warnings go to the log and are not part of the result.
  log::ScopedCapture capture;
  auto sessions = read_manifest(root);
  EXPECT_TRUE(sessions) << sessions.error();
  // EXPECT_TRUE does not leave the function, so a failed read goes on with an empty list instead
  // of touching a value that is not there.
  ManifestReading reading{sessions.value_or(std::vector<ImportSession>{}), {}};
  // The line number is expected as the second field of a record; at() throws if a warning comes
  // without it.
  for (const auto& record : capture.records())
    reading.warnings.push_back(record.fields.at(1).value + " " + record.message);
  return reading;
}

// Returns the headers in the same form as by_read_manifest, so that the two readings can be
// compared directly. The full sessions go out through listed, as ManifestReading has no place for
// their totals and offsets.
ManifestReading by_history(const std::filesystem::path& root, std::vector<HistorySession>& listed) {
  log::ScopedCapture capture;
  auto sessions = read_history_sessions(root);
  EXPECT_TRUE(sessions) << sessions.error();
  listed = sessions.value_or(std::vector<HistorySession>{});
  ManifestReading reading;
  for (const auto& session : listed) reading.sessions.push_back(session.header);
  for (const auto& record : capture.records())
    reading.warnings.push_back(record.fields.at(1).value + " " + record.message);
  return reading;
}

// History lists exactly the sessions read_manifest reads, by the same rules, without their
// entries: counted, verified counted, bytes summed, the line's place kept.
TEST(HistorySessions, ReadWhatReadManifestReadsWithoutHoldingTheEntries) {
  TempDir dir;
  const ImportSession big = session_of(2500, "2024-05-01T10:00:00Z");  // more than one batch of entries
  ImportSession failed = session_of(3, "2024-05-02T10:00:00Z");
  failed.errors = {{"/media/CARD/DCIM/IMG_9.JPG", "Checksum mismatch"}};
  // One error is stored but nine are counted, so the readers must also agree on a count that
  // differs from the length of the list.
  failed.error_count = 9;
  ImportSession empty = session_of(0, "2024-05-03T10:00:00Z");
  std::string invalid_utf8 = line_of(session_of(2, "2024-05-04T10:00:00Z"));
  // The byte 0xFF occurs in no valid UTF-8 text; both readers have to treat such a line alike.
  invalid_utf8.replace(invalid_utf8.find("CARD"), 1, "\xFF");
  std::string bad_entry = line_of(session_of(4, "t-bad"));
  // Entry 0 is unverified, so the pattern is sure to be found, and 16 is its length. The result is
  // a number where a boolean belongs.
  bad_entry.replace(bad_entry.find("\"verified\":false"), 16, "\"verified\":0");
  // Values of keys added since the first release that cannot be read: as absent, each named,
  // also in an entry beyond the first batch.
  std::string later_keys = line_of(session_of(1600, "t-later"));
  later_keys.replace(later_keys.find("\"files\":["), 9, "\"error_count\":\"x\",\"files\":[");
  // Sizes start at 100, so the size 1600 belongs to entry 1500, which is the index the warning has
  // to name.
  const std::string entry = "\"size_bytes\":1600";
  later_keys.replace(later_keys.find(entry), entry.size(), entry + ",\"source_raw\":7");
  std::string trailing_comma = line_of(session_of(1, "t-comma"));
  trailing_comma.replace(trailing_comma.rfind(']'), 1, ",]");
  // Parsed so that the entries can be put into a hand-built line with spaces around its colons,
  // commas and brackets, unlike the compact form dump() gives.
  const auto spaced_files = nlohmann::ordered_json::parse(line_of(session_of(2, "t")))["files"];
  ImportSummary failed_summary;
  failed_summary.status = "error";
  const std::vector<std::string> lines = {
      line_of(big),
      "",
      "  " + line_of(failed) + "\r",
      bad_entry,  // an entry of the wrong type
      later_keys,
      R"({"timestamp":"x","files":[]})",           // no summary
      line_of(empty).insert(1, R"("files":[],)"),  // "files" twice
      trailing_comma,
      "{\"timestamp\": \"2024-05-05T10:00:00Z\" , \"app_version\":\"0.8.2\",\"source_path\":\"\",\"volume_serial\""
      ":null,\"summary\":" +
          import_summary_to_json(failed_summary).dump() + ",\"files\" : [ " + spaced_files[0].dump() + " , " +
          spaced_files[1].dump() + " ] }",
      invalid_utf8,
      "not json",
      line_of(empty),
      line_of(session_of(5, "2024-05-06T10:00:00Z")),  // the last line, cut off before its line feed
  };
  std::string manifest;
  // The byte at which each line starts, blank and broken lines included. These are the expected
  // values for line_offset.
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    offsets.push_back(manifest.size());
    manifest += lines[i];
    if (i + 1 < lines.size()) manifest += '\n';
  }
  write_file(dir / kManifestFileName, manifest);

  const ManifestReading expected = by_read_manifest(dir.path());
  std::vector<HistorySession> listed;
  const ManifestReading read = by_history(dir.path(), listed);

  // A fixed number, so that two readers that both dropped too much could not pass just by agreeing
  // with each other.
  ASSERT_EQ(expected.sessions.size(), 7u);
  EXPECT_EQ(read.warnings, expected.warnings);
  EXPECT_EQ(std::count_if(read.warnings.begin(), read.warnings.end(),
                          [](const std::string& w) {
                            // Line numbers start at 1 and include the blank line: big, blank,
                            // failed, bad_entry, later_keys makes 5.
                            return w.starts_with("5 Reading `files[1500].source_raw` of a manifest line as absent") ||
                                   w.starts_with("5 Reading `error_count` of a manifest line as absent");
                          }),
            2);
  ASSERT_EQ(read.sessions.size(), expected.sessions.size());
  for (std::size_t i = 0; i < expected.sessions.size(); ++i) {
    ImportSession header = expected.sessions[i];
    // Listed headers carry no entries, so they are moved out before the comparison. They then
    // serve to work out the expected count, verified count and byte sum.
    const std::vector<ManifestFileEntry> files = std::exchange(header.files, {});
    EXPECT_EQ(read.sessions[i], header) << i;
    EXPECT_EQ(listed[i].file_count, files.size()) << i;
    std::uint64_t verified = 0;
    std::uint64_t bytes = 0;
    for (const auto& file : files) {
      verified += file.verified ? 1 : 0;
      bytes += file.size_bytes;
    }
    EXPECT_EQ(listed[i].verified_file_count, verified) << i;
    EXPECT_EQ(listed[i].file_bytes, bytes) << i;
  }
  EXPECT_EQ(listed[0].file_count, 2500u);
  EXPECT_EQ(listed[0].line_offset, 0u);
  // The blank line at index 1 gives no session, so the second session is the line at index 2. Its
  // offset points at the two leading spaces, not at the brace after them.
  EXPECT_EQ(listed[1].line_offset, offsets[2]);
  EXPECT_EQ(listed.back().line_offset, offsets.back());
}

TEST(HistorySessions, SerializeWithoutFilesButWithTheirFiguresAndThePlaceOfTheLine) {
  // The header has no files while the figures say 3, 2 and 300, so the output can take them only
  // from the session's own fields.
  HistorySession session{
      .header = session_of(0, "t"), .file_count = 3, .verified_file_count = 2, .file_bytes = 300, .line_offset = 1234};
  session.header.errors = {{"/c/A", "Disk full"}};
  session.header.error_count = 1;
  const auto json = session.serialize();
  EXPECT_FALSE(json.contains("files"));
  EXPECT_TRUE(json.dump().ends_with(R"("errors":[{"file":"/c/A","message":"Disk full"}],"error_count":1,)"
                                    R"("file_count":3,"verified_file_count":2,"file_bytes":300,"line_offset":1234})"))
      << json.dump();
}

TEST(HistorySessions, AMissingManifestIsEmptyAndAnUnreadableOneAnError) {
  TempDir dir;
  // Here even the folder that would hold the manifest does not exist.
  auto none = read_history_sessions(dir / "nowhere");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A folder under the manifest's name does exist, so it must not pass for a missing manifest;
  // reading it fails.
  std::filesystem::create_directories(dir / kManifestFileName);
  EXPECT_EQ(read_history_sessions(dir.path()).error(), "Failed to read manifest: Is a directory");
}

// A session's entries a part at a time, from the place History gave for its line.
TEST(SessionFiles, GivesThePartAskedForOfTheSessionAtTheOffset) {
  TempDir dir;
  const ImportSession first = session_of(3, "2024-05-01T10:00:00Z");
  const ImportSession second = session_of(2100, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(append_manifest(dir.path(), first));
  ASSERT_TRUE(append_manifest(dir.path(), second));
  const auto listed = read_history_sessions(dir.path()).value();
  ASSERT_EQ(listed.size(), 2u);
  const std::uint64_t offset = listed[1].line_offset;

  struct Case {
    // first and count are what is asked for; from and to bound the entries expected back, with to
    // excluded.
    std::uint64_t first;
    std::uint64_t count;
    std::size_t from;
    std::size_t to;
  };
  // A range past the end is cut short, not refused: 200 entries from 2000 give the 100 that remain
  // of 2100, and a start at 2100 or 5000 gives an empty list.
  for (const Case& c : {Case{0, 200, 0, 200}, Case{1000, 100, 1000, 1100}, Case{2000, 200, 2000, 2100},
                        Case{2100, 200, 2100, 2100}, Case{5000, 10, 2100, 2100}}) {
    auto files = read_session_files(dir.path(), offset, c.first, c.count);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, std::vector<ManifestFileEntry>(second.files.begin() + static_cast<std::ptrdiff_t>(c.from),
                                                     second.files.begin() + static_cast<std::ptrdiff_t>(c.to)))
        << c.first;
  }
  EXPECT_EQ(read_session_files(dir.path(), 0, 0, 10).value(), first.files);

  const std::string manifest = (dir / kManifestFileName).string();
  // The offset has to be the exact start of a session. One byte to either side, or a place far
  // past the end, is an error, and no nearby line is used instead.
  for (const std::uint64_t wrong : {offset - 1, offset + 1, offset + 100000000}) {
    auto files = read_session_files(dir.path(), wrong, 0, 10);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), fmt::format("No import session begins at byte {} of {}", wrong, manifest));
  }
  // The same offset worked above, so the error can come only from the failing read.
  platform::ScopedFault fault({.op = platform::FsOp::Read, .path = dir.path(), .error = EIO});
  EXPECT_EQ(read_session_files(dir.path(), offset, 0, 10).error(), "Failed to read manifest: Input/output error");
}

}  // namespace
}  // namespace quarvelline::testing
