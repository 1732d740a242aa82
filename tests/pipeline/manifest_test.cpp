/*
 * Checks the manifest, a file in each destination root with one line of JSON per import session.
 * The tests go through its whole life: choosing the roots that received files, building a session
 * from copy records, appending it under a lock, and reading the lines back. Most of them compare
 * sessions or raw bytes after such a round trip. Faults stand for full disks and missing locks,
 * and captured log records show what is reported when the import itself goes on.
 */
#include "pipeline/manifest.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pipeline/run.h"
#include "platform/fault.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A record with fixed size, hash and ids, so tests differ only in paths and in whether the copy
// was verified.
CopyRecord record(const std::filesystem::path& source, const std::filesystem::path& destination, bool verified = true) {
  return CopyRecord{.source = source,
                    .destination = destination,
                    .hash = std::string(64, 'b'),
                    .size_bytes = 42,
                    .dest_index = 0,
                    .file_id = 1,
                    .verified = verified};
}

PipelineStep copy_step(std::string root, bool enabled = true) {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.enabled = enabled;
  return step;
}

// Fills in a failure reason on purpose, so a test can show that the reason is not written to the
// line.
ImportSummary summary_with_reason() {
  ImportSummary summary;
  summary.status = "complete";
  summary.files_copied = 3;
  summary.duration_secs = 1.25;
  summary.failure_reason = "told to the page only";
  return summary;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::string content = read_file(file);
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ManifestPathText, StripsTheRootByComponents) {
  struct Case {
    const char* path;
    const char* root;
    const char* expected;
  };
  // The comparison goes by path components: a slash at the end of the root, a doubled slash and a
  // `.` make no difference and are gone from the result, while a backslash stays part of its name.
  const Case cases[] = {
      {"/media/d/Photos/2024/05/IMG_0001.CR3", "/media/d/Photos", "2024/05/IMG_0001.CR3"},
      {"/media/d/Photos/a\\b.jpg", "/media/d/Photos/", "a\\b.jpg"},  // one name with a backslash
      {"/dest//2024/./a.jpg", "/dest/", "2024/a.jpg"},
      {"/dest/Raw/a.cr3", "/dest", "Raw/a.cr3"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_path_text(c.path, c.root), c.expected) << c.path;
}

TEST(RootsThatReceivedFiles, KeepsCandidatesInOrderOnceEach) {
  const std::vector<CopyRecord> records = {record("/card/A.JPG", "/media/d/Photos/Raw/A.CR3"),
                                           record("/card/B.JPG", "/mnt/b/x/B.JPG")};
  // Two candidates hold nothing: "Empty", and "photos", which differs in letter case.
  // "/media/d//Photos" and "/mnt/b/" repeat earlier roots in another spelling. The last one lies
  // below a copied file, not above it.
  const std::vector<std::filesystem::path> candidates = {
      "/media/e/Empty",  "/media/d/Photos/", "/media/d//Photos", "/media/d/Photos/Raw",
      "/media/d/photos", "/mnt/b",           "/mnt/b/",          "/mnt/b/x/B.JPG/y"};
  // The first spelling wins, with its slash at the end. "Raw" stays beside its parent because a
  // file below both counts for each.
  const std::vector<std::filesystem::path> expected = {"/media/d/Photos/", "/media/d/Photos/Raw", "/mnt/b"};
  EXPECT_EQ(roots_that_received_files(records, candidates), expected);
  EXPECT_TRUE(roots_that_received_files({}, candidates).empty());
}

TEST(WriteImportManifests, AppendsOneLinePerRootThatReceivedFiles) {
  TempDir dir;
  const auto outer = dir / "photos";
  const auto inner = outer / "Raw";
  const auto disabled = dir / "disabled";
  const auto idle = dir / "idle";
  // The outer root is not listed because creating the inner one creates it as well.
  for (const auto& root : {inner, disabled, idle}) std::filesystem::create_directories(root);

  PipelineConfig pipeline;
  // The outer root appears twice in two spellings and must still get one line. The disabled step
  // has a record below its root and the idle step has none; neither may get a manifest.
  pipeline.steps = {copy_step(outer.string()), copy_step(outer.string() + "/"),
                    copy_step(inner.string()), copy_step(disabled.string(), false),
                    DeleteFromSource{},        copy_step(idle.string())};
  const std::vector<CopyRecord> records = {
      record("/card/DCIM/IMG_1.JPG", outer / "2024" / "IMG_1.JPG"),
      record("/card/DCIM/IMG_1.CR3", inner / "2024" / "IMG_1.CR3", false),
      record("/card/DCIM/IMG_2.JPG", disabled / "IMG_2.JPG"),
  };
  write_import_manifests(records, pipeline, std::nullopt, summary_with_reason(), {});

  EXPECT_FALSE(std::filesystem::exists(disabled / kManifestFileName));
  EXPECT_FALSE(std::filesystem::exists(idle / kManifestFileName));
  const auto outer_lines = lines_of(outer / kManifestFileName);
  ASSERT_EQ(outer_lines.size(), 1u);
  const auto line = nlohmann::ordered_json::parse(outer_lines[0]);
  // Parsing into the ordered type keeps the order of the keys, so an equal dump means that the
  // line has no extra spaces.
  EXPECT_EQ(line.dump(), outer_lines[0]);  // compact
  EXPECT_EQ(line["app_version"], "0.8.2");
  // Without source information the path is an empty text but the serial is null.
  EXPECT_EQ(line["source_path"], "");
  EXPECT_TRUE(line["volume_serial"].is_null());
  EXPECT_FALSE(line["summary"].contains("failure_reason"));
  EXPECT_EQ(line["summary"]["files_copied"], 3);
  // The file below "Raw" is also below the outer root, so it is listed in both manifests, each
  // time relative to the manifest's own root.
  ASSERT_EQ(line["files"].size(), 2u);
  EXPECT_EQ(line["files"][0].dump(),
            R"({"source":"/card/DCIM/IMG_1.JPG","destination":"2024/IMG_1.JPG","blake3_hash":")" +
                std::string(64, 'b') + R"(","size_bytes":42,"verified":true})");
  EXPECT_EQ(line["files"][1]["destination"], "Raw/2024/IMG_1.CR3");
  EXPECT_EQ(line["files"][1]["verified"], false);
  const std::string stamp = line["timestamp"];
  // Times are written with the UTC offset.
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;

  const auto inner_lines = lines_of(inner / kManifestFileName);
  ASSERT_EQ(inner_lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(inner_lines[0])["files"][0]["destination"], "2024/IMG_1.CR3");

  // A second run adds a line; a run without records adds nothing.
  write_import_manifests(records, pipeline, SourceInfo{"/media/card", "ABCD-1234"}, summary_with_reason(), {});
  // No records means no root received files, so the count below stays at two.
  write_import_manifests({}, pipeline, std::nullopt, summary_with_reason(), {});
  const auto again = lines_of(outer / kManifestFileName);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], outer_lines[0]);
  EXPECT_EQ(nlohmann::json::parse(again[1])["volume_serial"], "ABCD-1234");
  EXPECT_EQ(nlohmann::json::parse(again[1])["source_path"], "/media/card");
}

// A large card's line goes out in pieces: it must read as the whole session's compact JSON,
// and a disk that fills up after the first pieces must leave the file as it was.
TEST(WriteImportManifests, ALineWrittenInPiecesIsTheSessionsJsonOrNothing) {
  TempDir dir;
  const auto root = dir / "photos";
  const auto other = dir / "raw";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(other);
  PipelineConfig pipeline;
  pipeline.steps = {copy_step(root.string()), copy_step(other.string())};
  std::vector<CopyRecord> records;
  // 200 characters in both paths of each file push the line past 1 MiB.
  const std::string long_name(200, 'n');
  for (int i = 0; i < 3'000; ++i) {
    const std::string name = long_name + "_" + std::to_string(i) + (i % 7 == 0 ? "\xFF.JPG" : ".JPG");
    // A third of the files goes to the other root. Some names carry a byte that is not UTF-8 and
    // some copies are unverified, so both forms occur throughout the pieces.
    records.push_back(record("/card/DCIM/100/" + name, (i % 3 == 0 ? other : root) / "2024" / "05" / name, i % 5 != 0));
  }
  const SourceInfo source{"/media/card", "ABCD-1234"};
  // The errors follow the files in the line.
  const std::vector<PipelineErrorEntry> errors = {{"/card/DCIM/100/IMG_9.JPG", "Source changed during its copy"}};
  write_import_manifests(records, pipeline, source, summary_with_reason(), errors);

  ASSERT_GT(read_file(root / kManifestFileName).size(), 1u << 20) << "more than one piece";
  for (const auto& destination_root : {root, other}) {
    const std::string written = read_file(destination_root / kManifestFileName);
    ImportSession expected = ImportSession::build(records, destination_root, source, summary_with_reason(), errors);
    // The session built here carries its own time, so the written one is taken over before the
    // texts are compared.
    expected.timestamp = nlohmann::json::parse(written)["timestamp"];
    EXPECT_EQ(written, import_session_to_json(expected).dump() + "\n");
  }

  const std::string before = read_file(root / kManifestFileName);
  {
    log::ScopedCapture capture;
    // The limit lies just above 1 MiB (1,048,576 bytes), so a first part is already on disk when
    // the write fails.
    platform::ScopedFault full(
        {.op = platform::FsOp::Write, .path = root / kManifestFileName, .error = ENOSPC, .skip_bytes = 1'060'000});
    const auto failures = write_import_manifests(records, pipeline, source, summary_with_reason(), errors);
    // The fault names one manifest only, so the other root still gets its line.
    ASSERT_EQ(failures.size(), 1u);
    // Of 3,000 records the 1,000 with a number divisible by 3 went to the other root.
    EXPECT_EQ(failures[0].unlisted_files, 2'000u);
  }
  // What was written before the failure has to be cut off again.
  EXPECT_EQ(read_file(root / kManifestFileName), before);
}

// Two files whose names differ only in bytes that are not UTF-8 read alike as text; their
// exact bytes are listed beside the texts, escaped, and read back to the files' real names.
// Names in UTF-8 keep the line as it always was.
TEST(WriteImportManifests, ListsTheExactBytesOfNamesThatAreNotUtf8) {
  TempDir dir;
  const auto root = dir / "photos";
  std::filesystem::create_directories(root / "2024");
  PipelineConfig pipeline;
  pipeline.steps = {copy_step(root.string())};
  // The literal is split because the digits 1 and 3 would otherwise be read as part of the hex
  // escape.
  const std::filesystem::path card_ff =
      "/card/DCIM/IMG_\xFF"
      "13.JPG";
  const std::filesystem::path card_fe =
      "/card/DCIM/IMG_\xFE"
      "13.JPG";
  const std::vector<CopyRecord> records = {
      record(card_ff, root / "2024" /
                          "IMG_\xFF"
                          "13.JPG"),
      record(card_fe, root / "2024" /
                          "IMG_\xFE"
                          "13.JPG"),
      record("/card/\xFF"
             "100/50%.JPG",
             root / "2024" / "50%.JPG"),
  };
  write_import_manifests(records, pipeline, std::nullopt, ImportSummary{}, {});

  const auto lines = lines_of(root / kManifestFileName);
  ASSERT_EQ(lines.size(), 1u);
  const auto files = nlohmann::ordered_json::parse(lines[0])["files"];
  const std::string hash(64, 'b');
  // The byte that is not UTF-8 shows as the replacement character in the plain texts; the exact
  // forms follow at the end of the entry.
  EXPECT_EQ(files[0].dump(), R"({"source":"/card/DCIM/IMG_�13.JPG","destination":"2024/IMG_�13.JPG","blake3_hash":")" +
                                 hash +
                                 R"(","size_bytes":42,"verified":true,)"
                                 R"("source_raw":"/card/DCIM/IMG_%FF13.JPG","destination_raw":"2024/IMG_%FF13.JPG"})");
  EXPECT_EQ(files[1].value("source_raw", ""), "/card/DCIM/IMG_%FE13.JPG");
  EXPECT_EQ(files[1].value("destination_raw", ""), "2024/IMG_%FE13.JPG");
  // Once a path is written in escaped form its own percent sign must be escaped too, so "50%.JPG"
  // becomes "50%25.JPG".
  EXPECT_EQ(files[2].value("source_raw", ""), "/card/%FF100/50%25.JPG");
  // This destination is valid UTF-8, so it needs no exact form, and its percent sign stays plain.
  EXPECT_FALSE(files[2].contains("destination_raw"));

  auto sessions = read_manifest(root);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u);
  const auto& read = (*sessions)[0].files;
  ASSERT_EQ(read.size(), 3u);
  // The texts alone cannot tell the two files apart; the paths below can.
  EXPECT_EQ(read[0].source, read[1].source);
  EXPECT_EQ(read[0].source_path(), card_ff);
  EXPECT_EQ(read[1].source_path(), card_fe);
  EXPECT_EQ(root / read[0].destination_path(), records[0].destination);
  EXPECT_EQ(root / read[1].destination_path(), records[1].destination);
  // With no raw form present the text is taken as it stands, so its percent sign is not decoded.
  EXPECT_EQ(read[2].destination_path(), "2024/50%.JPG");
  EXPECT_EQ(read[2].destination_raw, std::nullopt);
}

TEST(WriteImportManifests, AFailedRootIsLoggedAndTheOthersAreWritten) {
  TempDir dir;
  // This directory is never created, as if its drive had gone; the manifest writer does not create
  // it either.
  const auto missing = dir / "unplugged";
  const auto good = dir / "good";
  std::filesystem::create_directories(good);
  PipelineConfig pipeline;
  // The failing root comes first, so the good one is reached only if the loop goes on after an
  // error.
  pipeline.steps = {copy_step(missing.string()), copy_step(good.string())};
  // Must be in place before the manifests are written, because it is what the warning is looked up
  // in.
  log::ScopedCapture capture;
  write_import_manifests({record("/c/A", missing / "A"), record("/c/A", good / "A")}, pipeline, std::nullopt,
                         ImportSummary{}, {});
  EXPECT_EQ(lines_of(good / kManifestFileName).size(), 1u);
  const auto records = capture.records();
  const auto warning = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "Failed to write import manifest (non-fatal)";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(warning->target, "quarvelline::pipeline::orchestrator");
  const std::vector<log::Field> expected_fields = {
      {"dest_root", missing.string()},
      {"error",
       "Failed to open manifest at " + (missing / kManifestFileName).string() + ": No such file or directory"}};
  EXPECT_EQ(warning->fields, expected_fields);
}

// The reason a run failed outlives the dashboard: the line keeps its first errors and
// their number, and reads back the same; a line without errors has neither key.
TEST(ImportSession, KeepsTheRunsFirstErrorsAndTheirCount) {
  TempDir dir;
  std::vector<PipelineErrorEntry> errors;
  for (int i = 1; i <= 7; ++i) errors.push_back({"/c/IMG_" + std::to_string(i), "Disk full " + std::to_string(i)});
  const auto failed =
      ImportSession::build({record("/c/A", dir / "A")}, dir.path(), std::nullopt, ImportSummary{}, errors);
  // Seven errors go in and the first five are kept, while the count still says 7.
  EXPECT_EQ(failed.errors, std::vector<PipelineErrorEntry>(errors.begin(), errors.begin() + 5));
  EXPECT_EQ(failed.error_count, 7u);
  const auto clean = ImportSession::build({record("/c/B", dir / "B")}, dir.path(), std::nullopt, ImportSummary{}, {});
  const auto clean_json = import_session_to_json(clean);
  // Both keys are left out, instead of being written as an empty list and 0.
  EXPECT_FALSE(clean_json.contains("errors"));
  EXPECT_FALSE(clean_json.contains("error_count"));
  EXPECT_EQ(import_session_to_json(failed)["errors"][0].dump(), R"({"file":"/c/IMG_1","message":"Disk full 1"})");

  ASSERT_TRUE(append_manifest(dir.path(), failed));
  ASSERT_TRUE(append_manifest(dir.path(), clean));
  auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions);
  // Equality covers the whole session, so the time stamp and the shortened error list must survive
  // the round trip too.
  EXPECT_EQ(*sessions, (std::vector<ImportSession>{failed, clean}));
}

TEST(AppendManifest, ReportsLockAndWriteFailuresAndKeepsEarlierLines) {
  TempDir dir;
  const auto session = ImportSession::build({record("/c/A", dir / "A")}, dir.path(), std::nullopt, ImportSummary{}, {});
  ASSERT_TRUE(append_manifest(dir.path(), session));
  const auto path = (dir / kManifestFileName).string();
  {
    // Each fault lives in its own block, so the lock error is gone before the write error is
    // tried.
    platform::ScopedFault fault({.op = platform::FsOp::Lock, .path = dir.path(), .error = ENOLCK});
    EXPECT_EQ(append_manifest(dir.path(), session).error(),
              "Failed to lock manifest at " + path + ": No locks available");
  }
  {
    platform::ScopedFault fault({.op = platform::FsOp::Write, .path = dir.path(), .error = ENOSPC});
    EXPECT_EQ(append_manifest(dir.path(), session).error(),
              "Failed to write manifest at " + path + ": No space left on device");
  }
  auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions);
  // Only the append made before the faults counts; neither failure may leave a line or a part of
  // one.
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0], session);
}

// A crash in the middle of an append leaves a line without its line feed; a full disk in
// the middle of one must leave nothing at all.
TEST(AppendManifest, EndsATornLineFirstAndTakesBackALineThatDidNotFit) {
  TempDir dir;
  const auto path = dir / kManifestFileName;
  const auto first = ImportSession::build({record("/c/A", dir / "A")}, dir.path(), std::nullopt, ImportSummary{}, {});
  const auto second = ImportSession::build({record("/c/B", dir / "B")}, dir.path(), std::nullopt, ImportSummary{}, {});
  ASSERT_TRUE(append_manifest(dir.path(), first));
  // Cuts the new line off in the middle of a value and without a line feed, as a crash would.
  write_file(path, read_file(path) + R"({"timestamp":"2024-05-)");

  // The append has to end the torn line first; otherwise the new session would be glued to it and
  // both would be unreadable.
  ASSERT_TRUE(append_manifest(dir.path(), second));
  log::ScopedCapture capture;
  auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, (std::vector<ImportSession>{first, second}));
  EXPECT_EQ(capture.records().size(), 1u) << "only the torn line is skipped";
  // The first session, the torn line and the second session.
  ASSERT_EQ(lines_of(path).size(), 3u);

  const std::string before = read_file(path);
  {
    // Ten bytes of the new line get through before the disk is full, so there is something to take
    // back.
    platform::ScopedFault full({.op = platform::FsOp::Write, .path = path, .error = ENOSPC, .skip_bytes = 10});
    ASSERT_FALSE(append_manifest(dir.path(), second));
  }
  EXPECT_EQ(read_file(path), before);
}

TEST(ReadManifest, SkipsBlankAndMalformedLinesNamingTheirNumbers) {
  TempDir dir;
  ImportSession session = ImportSession::build({record("/c/A", dir / "x" / "A")}, dir.path(),
                                               SourceInfo{"/media/card", std::nullopt}, ImportSummary{}, {});
  const std::string valid = import_session_to_json(session).dump();
  std::string without_serial = valid;
  // 21 is the length of the replaced text with its comma. The line then lacks an optional key and
  // has an unknown one, and it must still be read.
  without_serial.replace(without_serial.find(R"("volume_serial":null,)"), 21, R"("future_key":[1,{"a":2}],)");
  // Cuts the line just before its file list and closes the object again, so it is valid JSON
  // without a required key.
  std::string without_files = valid.substr(0, valid.find(R"(,"files")")) + "}";
  std::string twice_keyed = valid;
  // Puts a second "timestamp" in front of the 13 characters of the app version key.
  twice_keyed.replace(twice_keyed.find(R"("app_version")"), 13, R"("timestamp":"x","app_version")");
  std::string bad_utf8 = valid;
  bad_utf8.replace(bad_utf8.find("/media/card"), 11,
                   "/media/\xFF\xFE"
                   "card");

  write_file(dir / kManifestFileName,
             valid + "\n" +                 // 1
                 "\n" +                     // 2 blank
                 "   \t \n" +               // 3 spaces
                 without_serial + "\r\n" +  // 4 CRLF
                 valid + valid + "\n" +     // 5 two objects
                 without_files + "\n" +     // 6 no files
                 twice_keyed + "\n" +       // 7 repeated key
                 bad_utf8 + "\n" +          // 8 invalid UTF-8
                 "  " + valid);             // 9 last line without a line feed
  log::ScopedCapture capture;
  auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 4u);
  EXPECT_EQ((*sessions)[0], session);
  EXPECT_EQ((*sessions)[1].source_path, "/media/card");
  EXPECT_FALSE((*sessions)[1].volume_serial.has_value());
  // Each of the two bad bytes becomes one replacement character, three bytes long in UTF-8.
  EXPECT_EQ((*sessions)[2].source_path,
            "/media/\xEF\xBF\xBD\xEF\xBF\xBD"
            "card");
  EXPECT_EQ((*sessions)[3], session);

  std::vector<std::string> warned_lines;
  for (const auto& r : capture.records()) {
    if (r.level != log::Level::Warn) continue;
    EXPECT_TRUE(r.message.starts_with("Skipping malformed manifest line: ")) << r.message;
    EXPECT_EQ(r.target, "quarvelline::pipeline::manifest");
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0], (log::Field{"manifest", (dir / kManifestFileName).string()}));
    warned_lines.push_back(r.fields[1].value);
  }
  EXPECT_EQ(warned_lines, (std::vector<std::string>{"5", "6", "7"}));
}

// A key added since the first release whose value cannot be read counts as absent, with a
// warning naming the manifest, the line and the key: the line and its copies stay listed.
TEST(ReadManifest, AnUnreadableValueOfALaterKeyCountsAsAbsent) {
  TempDir dir;
  const ImportSession session =
      ImportSession::build({record("/c/A", dir / "x" / "A")}, dir.path(), SourceInfo{"/media/card", std::nullopt},
                           ImportSummary{}, {{"/c/A", "boom"}});
  const std::string valid = import_session_to_json(session).dump();
  // The sessions expected when one key is unreadable: only that key falls back to its empty value,
  // and the other of the pair stays.
  ImportSession without_errors = session;
  without_errors.errors.clear();
  ImportSession without_count = session;
  without_count.error_count = 0;
  struct Case {
    std::string from, to;
    const char* key;
    // A reference, so the sessions above have to outlive the table.
    const ImportSession& reads_as;
  };
  // The values fail in different ways: a percent sign not followed by two hex digits, wrong types,
  // an incomplete list entry and a negative count. Three rows expect the unchanged session because
  // it has no raw paths and its files_not_imported is 0 anyway.
  const Case cases[] = {
      {R"("verified":true)", R"("verified":true,"source_raw":"/c/%G1")", "files[0].source_raw", session},
      {R"("verified":true)", R"("verified":true,"destination_raw":7)", "files[0].destination_raw", session},
      {R"("errors":[)", R"("errors":[{"file":1},)", "errors", without_errors},
      {R"("error_count":1)", R"("error_count":"one")", "error_count", without_count},
      {R"("files_not_imported":0)", R"("files_not_imported":-1)", "summary.files_not_imported", session},
  };
  std::string text;
  for (const auto& c : cases) {
    std::string line = valid;
    // Without this check a changed key name would make replace() throw instead of naming the text
    // that was not found.
    ASSERT_NE(line.find(c.from), std::string::npos) << c.from;
    line.replace(line.find(c.from), c.from.size(), c.to);
    text += line + "\n";
  }
  write_file(dir / kManifestFileName, text);
  log::ScopedCapture capture;
  const auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), std::size(cases));
  std::vector<log::Record> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) warnings.push_back(r);
  }
  // One warning per line, in the order of the lines, so the loop below can match both lists by
  // index.
  ASSERT_EQ(warnings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ((*sessions)[i], cases[i].reads_as);
    EXPECT_TRUE(
        warnings[i].message.starts_with(fmt::format("Reading `{}` of a manifest line as absent: ", cases[i].key)))
        << warnings[i].message;
    ASSERT_EQ(warnings[i].fields.size(), 3u);
    EXPECT_EQ(warnings[i].fields[0].value, (dir / kManifestFileName).string());
    // Lines are counted from 1.
    EXPECT_EQ(warnings[i].fields[1].value, std::to_string(i + 1));
    EXPECT_EQ(warnings[i].fields[2].value, cases[i].key);
  }
}

TEST(ReadManifest, MissingIsEmptyAndAFolderIsAnError) {
  TempDir dir;
  log::ScopedCapture capture;
  auto none = read_manifest(dir / "nowhere");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A folder that has had no import yet is normal, so nothing is logged.
  EXPECT_TRUE(capture.records().empty());

  // A directory under the manifest's own name exists but cannot be read as a file. This must be an
  // error, because an empty list would look like no import at all.
  std::filesystem::create_directories(dir / kManifestFileName);
  auto folder = read_manifest(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read manifest: Is a directory");
}

}  // namespace
}  // namespace quarvelline
