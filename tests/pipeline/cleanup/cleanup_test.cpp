/*
 * Checks the deletion of copied source files from a card, against real files in a temporary
 * folder. The tests put files on a card and in a destination, take copy records that freeze the
 * identity of both, and then change something: before the cleanup, inside the confirmation
 * callback, or inside an injected fault while the first shot is being unlinked. A record has to be
 * taken before the change, or the change becomes part of the identity it is compared with. The
 * outcome is read from the report and from what is left on disk.
 */
#include "pipeline/cleanup/cleanup.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {

// Readable reports in assertion messages.
inline void PrintTo(const PipelineErrorEntry& entry, std::ostream* os) {
  *os << "{" << entry.file << ": " << entry.message << "}";
}
// GoogleTest finds these printers by argument-dependent lookup, so they stay in the namespace of
// the types they print and outside the unnamed one below.
inline void PrintTo(const CleanupReport& report, std::ostream* os) {
  *os << "deleted " << report.files_deleted << ", skipped " << report.files_skipped << ", groups deleted "
      << report.groups_deleted << ", groups skipped " << report.groups_skipped << ", errors [";
  // Uses the entry printer above. Entries follow each other without a separator, and the braces
  // around each one keep them apart.
  for (const auto& error : report.errors) PrintTo(error, os);
  *os << "]";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Append mode keeps the bytes already there, so the file grows but stays the same file. The stream
// closes on return, so the new bytes are written out before the caller goes on.
void append_to(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// A card with its files and a destination holding their copies.
class CleanupFixture : public ::testing::Test {
 protected:
  // The card and the destination are sibling folders below one temporary folder, so neither lies
  // inside the other unless a test arranges it.
  fs::path card() const { return dir_ / "card"; }
  fs::path dest() const { return dir_ / "dest"; }

  // Puts `bytes` bytes at card/<rel> and a copy at dest/<rel>; returns the card path.
  fs::path shot_file(const std::string& rel, std::size_t bytes) {
    // Neither parent folder is made here, so write_file has to create them; tests that loop over
    // cases rely on this after removing both trees.
    write_file(card() / rel, std::string(bytes, 'x'));
    write_file(dest() / rel, std::string(bytes, 'x'));
    return card() / rel;
  }

  // The record of a copy of `source` in the destination `dest_name`, which holds the copy,
  // with both files as they are now as the source read and the copy proven.
  CopyRecord record(const fs::path& source, bool verified = true, const char* dest_name = "dest") const {
    // The path below the card is kept: card/DCIM/A.JPG with "dest2" gives dest2/DCIM/A.JPG. The
    // relative path is worked out on the text alone, so a symbolic link on the card keeps its own
    // name and is not replaced by its target.
    const fs::path copy = dir_ / dest_name / source.lexically_relative(card());
    // For "dest" the copy is usually there already from shot_file. For another destination, or for
    // a source made without shot_file, it is written here from the source's bytes.
    if (!fs::exists(copy)) write_file(copy, testing::read_file(source));
    // Gives no identity when the file cannot be examined, so a record can lack one without the
    // helper failing.
    const auto as_now = [](const fs::path& path) -> std::optional<FileIdentity> {
      const auto stat = platform::stat(path);
      if (!stat) return std::nullopt;
      return platform::identity_of(*stat);
    };
    // Both identities are taken at this moment, so whatever a test does to either file afterwards
    // makes the record stale. An unverified record carries no proof. The destination index and
    // file id are the same in every record, even for "dest2", so no test here can tell records
    // apart by them.
    return CopyRecord{.source = source,
                      .destination = copy,
                      .hash = testing::file_hash(copy),
                      .size_bytes = fs::file_size(copy),
                      .dest_index = 0,
                      .file_id = 1,
                      .verified = verified,
                      .source_read_as = as_now(source),
                      .copy_proven_as = verified ? as_now(copy) : std::nullopt};
  }

  // An approver that answers `answer` and remembers what it was asked.
  ConfirmDeleteCallback approver(bool answer) {
    // The callback holds a pointer to the fixture and writes its counters, so it is only usable
    // while the test runs. The totals are those of the last question; asked_ tells how many there
    // were.
    return [this, answer](std::uint64_t files, std::uint64_t bytes) {
      ++asked_;
      asked_files_ = files;
      asked_bytes_ = bytes;
      return answer;
    };
  }

  TempDir dir_;
  // Stays 0 when no question was put, which several tests check to show that nothing was eligible
  // for deletion.
  int asked_ = 0;
  std::uint64_t asked_files_ = 0;
  std::uint64_t asked_bytes_ = 0;
};

// The card folder does not even exist here: without records the result is a default report, and a
// missing card is no error.
TEST_F(CleanupFixture, NoRecordsAsksNothing) {
  EXPECT_EQ(cleanup_verified_sources({}, card(), approver(true)), CleanupReport{});
  EXPECT_EQ(asked_, 0);
}

// Four records describe two files of one shot. A single unverified copy in the second destination
// holds back both files, and files are counted once each, not once per record: two skipped, not
// four.
TEST_F(CleanupFixture, AGroupWithOneUnverifiedCopyIsKeptWhole) {
  const auto jpg = shot_file("DCIM/100/IMG_0001.JPG", 10);
  const auto raw = shot_file("DCIM/101/img_0001.cr3", 20);  // same shot: stem compared upper-cased
  const std::vector<CopyRecord> records = {record(jpg), record(jpg, true, "dest2"), record(raw),
                                           record(raw, false, "dest2")};
  const CleanupReport report = cleanup_verified_sources(records, card(), approver(true));
  EXPECT_EQ(
      report,
      (CleanupReport{.files_deleted = 0, .files_skipped = 2, .groups_deleted = 0, .groups_skipped = 1, .errors = {}}));
  EXPECT_EQ(asked_, 0);
  EXPECT_TRUE(fs::exists(jpg));
  EXPECT_TRUE(fs::exists(raw));
}

// The folder and the extension play no part in the grouping. "a.b.JPG" has the stem "a.b", which
// matches "A.B" but not "a", since only the last extension is cut off. A leading dot starts a
// name, not an extension, so ".hidden" is all stem. The sharp s becomes "SS" in upper case, so
// "straße" meets "STRASSE".
TEST_F(CleanupFixture, GroupsByTheUpperCasedStemOnly) {
  struct Case {
    const char* verified;
    const char* unverified;
    bool same_group;
  };
  const Case cases[] = {
      {"DCIM/100/a.b.JPG", "DCIM/101/A.B.CR3", true},
      {"DCIM/.hidden", "DCIM/.HIDDEN", true},
      {"DCIM/IMG", "DCIM/IMG.JPG", true},
      {"DCIM/stra\xC3\x9F"
       "e.jpg",
       "DCIM/STRASSE.CR3", true},
      {"DCIM/a.b.JPG", "DCIM/a.JPG", false},
  };
  for (const auto& c : cases) {
    // The file with the unverified copy stays in any case. The other one has a verified copy, so
    // it survives only if it falls into the same group, which makes its existence the test of the
    // grouping.
    const auto kept = shot_file(c.unverified, 1);
    const auto other = shot_file(c.verified, 1);
    const CleanupReport report = cleanup_verified_sources({record(other), record(kept, false)}, card(), approver(true));
    EXPECT_EQ(fs::exists(other), c.same_group) << c.verified;
    EXPECT_EQ(report.files_deleted, c.same_group ? 0u : 1u) << c.verified;
    // Both trees go, so that leftovers of this case cannot join a group or stand in for a copy in
    // the next one.
    fs::remove_all(card());
    fs::remove_all(dest());
  }
}

// A.JPG has copies in two destinations but counts once in the question: 10 + 20 + 5 = 35 bytes in
// three files. C.JPG has an unverified copy, so it is left out of the totals the user sees and is
// only reported as skipped.
TEST_F(CleanupFixture, DeletesVerifiedShotsAfterOneConfirmation) {
  const auto a_jpg = shot_file("DCIM/100/A.JPG", 10);
  const auto a_raw = shot_file("DCIM/100/A.CR3", 20);
  const auto b_jpg = shot_file("DCIM/100/B.JPG", 5);
  const auto c_jpg = shot_file("DCIM/100/C.JPG", 7);
  const std::vector<CopyRecord> records = {record(a_jpg), record(a_raw), record(a_jpg, true, "dest2"), record(b_jpg),
                                           record(c_jpg, false)};
  const CleanupReport report = cleanup_verified_sources(records, card(), approver(true));
  EXPECT_EQ(
      report,
      (CleanupReport{.files_deleted = 3, .files_skipped = 1, .groups_deleted = 2, .groups_skipped = 1, .errors = {}}));
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(asked_files_, 3u);
  EXPECT_EQ(asked_bytes_, 35u);
  EXPECT_FALSE(fs::exists(a_jpg));
  EXPECT_FALSE(fs::exists(a_raw));
  EXPECT_FALSE(fs::exists(b_jpg));
  EXPECT_TRUE(fs::exists(c_jpg));
}

// C is ruled out before the question and A and B by the answer, yet all three end up in the same
// skipped counts. A refusal is not an error.
TEST_F(CleanupFixture, ARefusalKeepsEverythingAndCountsEveryGroup) {
  const auto a = shot_file("DCIM/A.JPG", 1);
  const auto b = shot_file("DCIM/B.JPG", 1);
  const auto c = shot_file("DCIM/C.JPG", 1);
  const std::vector<CopyRecord> records = {record(a), record(b), record(c, false)};
  const CleanupReport report = cleanup_verified_sources(records, card(), approver(false));
  EXPECT_EQ(
      report,
      (CleanupReport{.files_deleted = 0, .files_skipped = 3, .groups_deleted = 0, .groups_skipped = 3, .errors = {}}));
  EXPECT_EQ(asked_, 1);
  for (const auto& file : {a, b, c}) EXPECT_TRUE(fs::exists(file));
}

// The link has a verified copy, but its target lies outside the card. Its shot is kept whole, and
// both members get the error, including the raw file that is really on the card. IMG_3 is another
// shot and still goes.
TEST_F(CleanupFixture, AMemberResolvingOutsideTheCardBlocksItsGroup) {
  write_file(dir_ / "elsewhere" / "IMG_2.JPG", "precious");
  fs::create_directories(card() / "DCIM");
  fs::create_symlink(dir_ / "elsewhere" / "IMG_2.JPG", card() / "DCIM" / "IMG_2.JPG");
  const auto link = card() / "DCIM" / "IMG_2.JPG";
  const auto raw = shot_file("DCIM/IMG_2.CR3", 3);
  const auto other = shot_file("DCIM/IMG_3.JPG", 3);
  const CleanupReport report =
      cleanup_verified_sources({record(raw), record(link), record(other)}, card(), approver(true));
  const std::string message = "Source path is outside mount point " + card().string();
  EXPECT_EQ(report, (CleanupReport{.files_deleted = 1,
                                   .files_skipped = 2,
                                   .groups_deleted = 1,
                                   .groups_skipped = 1,
                                   .errors = {{raw.string(), message}, {link.string(), message}}}));
  EXPECT_TRUE(fs::exists(raw));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "IMG_2.JPG"));
  EXPECT_FALSE(fs::exists(other));
}

// A shot that is only partly deleted counts neither as deleted nor as skipped, and the file that
// failed shows up only among the errors. That is why both group counters are 0 although one file
// went.
TEST_F(CleanupFixture, AFailedDeletionIsAnErrorAndTheRestOfItsGroupGoes) {
  const auto jpg = shot_file("DCIM/IMG_5.JPG", 1);
  const auto raw = shot_file("DCIM/IMG_5.CR3", 1);
  platform::ScopedFault fault({.op = platform::FsOp::Unlink, .path = jpg, .error = EIO});
  const CleanupReport report = cleanup_verified_sources({record(jpg), record(raw)}, card(), approver(true));
  EXPECT_EQ(report, (CleanupReport{.files_deleted = 1,
                                   .files_skipped = 0,
                                   .groups_deleted = 0,
                                   .groups_skipped = 0,
                                   .errors = {{jpg.string(), "Input/output error"}}}));
  EXPECT_TRUE(fs::exists(jpg));
  EXPECT_FALSE(fs::exists(raw));
}

// The callback's return value is the approval, and fs::remove gives true because the file was
// there. By the time its turn comes the raw file is already gone while the card is still present,
// so it counts as deleted and the shot as complete.
TEST_F(CleanupFixture, AFileRemovedByHandWhileAskingCountsAsDeleted) {
  const auto jpg = shot_file("DCIM/IMG_6.JPG", 1);
  const auto raw = shot_file("DCIM/IMG_6.CR3", 1);
  auto remove_one = [&](std::uint64_t, std::uint64_t) { return fs::remove(raw); };
  const CleanupReport report = cleanup_verified_sources({record(jpg), record(raw)}, card(), remove_one);
  EXPECT_EQ(
      report,
      (CleanupReport{.files_deleted = 2, .files_skipped = 0, .groups_deleted = 1, .groups_skipped = 0, .errors = {}}));
}

// The card is pulled while the user is being asked: its files are not gone by our hand, so
// they are not reported as deleted, and the run learns that the source went away.
TEST_F(CleanupFixture, TheCardRemovedWhileAskingIsNotCountedAsDeleted) {
  // The question is answered with yes, since remove_all reports more than zero removals. Unlike a
  // single missing file, a missing card root gives one error for the card itself and leaves both
  // files counted as skipped.
  const auto jpg = shot_file("DCIM/IMG_7.JPG", 1);
  const auto raw = shot_file("DCIM/IMG_7.CR3", 1);
  auto pull_card = [&](std::uint64_t, std::uint64_t) { return fs::remove_all(card()) > 0; };
  const CleanupReport report = cleanup_verified_sources({record(jpg), record(raw)}, card(), pull_card);
  EXPECT_EQ(report, (CleanupReport{.files_deleted = 0,
                                   .files_skipped = 2,
                                   .groups_deleted = 0,
                                   .groups_skipped = 1,
                                   .errors = {{card().string(), "Source device removed during transfer"}}}));
}

// Shots are looked at one by one, each right before it goes: whatever happens to a later
// shot while an earlier one is deleted is seen when the later shot's turn comes.
TEST_F(CleanupFixture, EachShotIsLookedAtRightBeforeItGoes) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& copy, const fs::path& source)> change;  // gives the file changed
    std::function<std::string(const fs::path& copy)> message;
  };
  // Size and modification time end up as they were, so a check of those two alone would miss the
  // change; the rest of the file's identity has to reveal it.
  const auto rewrite_keeping_time = [](const fs::path& file) {
    const auto time = fs::last_write_time(file);
    write_file(file, std::string(fs::file_size(file), 'y'));
    fs::last_write_time(file, time);
  };
  const Case cases[] = {
      {"copy rewritten with its time put back",
       [&](const fs::path& copy, const fs::path&) {
         rewrite_keeping_time(copy);
         return copy;
       },
       [](const fs::path& copy) {
         return "Copy " + copy.string() + " changed since it was verified; the source is kept";
       }},
      {"card file rewritten with its time put back",
       [&](const fs::path&, const fs::path& source) {
         rewrite_keeping_time(source);
         return source;
       },
       [](const fs::path&) { return std::string("Source changed since it was copied; it is kept"); }},
      {"copy removed",
       [](const fs::path& copy, const fs::path&) {
         fs::remove(copy);
         return copy;
       },
       [](const fs::path& copy) {
         return "Copy " + copy.string() + " is gone (No such file or directory); the source is kept";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = shot_file("DCIM/100/IMG_1.JPG", 10);
    const auto later = shot_file("DCIM/100/IMG_2.JPG", 10);
    const fs::path later_copy = dest() / "DCIM/100/IMG_2.JPG";
    // The records are taken before the fault is set up, so they describe both files as they were
    // before the change.
    const std::vector<CopyRecord> records = {record(first), record(later)};
    // Another program at work on the card and the destination once the first shot goes.
    platform::ScopedFault meanwhile(
        {.op = platform::FsOp::Unlink, .path = first, .times = 1, .action = [&](const fs::path&) {
           // Runs during the unlink of the first shot, after the approval. A check made once for
           // all shots before the first deletion would not see this change. The unlink itself
           // still succeeds, as the one deleted file in the expected report shows.
           c.change(later_copy, later);
         }});
    const CleanupReport report = cleanup_verified_sources(records, card(), approver(true));
    EXPECT_EQ(report, (CleanupReport{.files_deleted = 1,
                                     .files_skipped = 1,
                                     .groups_deleted = 1,
                                     .groups_skipped = 1,
                                     .errors = {{later.string(), c.message(later_copy)}}}));
    // The first shot is gone for good even though the later one was stopped: the shots are handled
    // independently, and a problem with one does not undo another.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(later));
    fs::remove_all(card());
    fs::remove_all(dest());
  }
}

// The import cancelled, the card pulled, or another card put in the reader while a shot is
// deleted: no further shot goes.
TEST_F(CleanupFixture, TheDeletionStopsBetweenShots) {
  struct Case {
    const char* name;
    enum { Cancel, Pull, Swap } what;
    // Cancelling leaves this empty: the remaining shots count as skipped without an error. The
    // other two cases report one error against the card's root, not one for each file left.
    std::vector<PipelineErrorEntry> errors;
  };
  const std::string root = card().string();
  const Case cases[] = {
      {"cancelled", Case::Cancel, {}},
      {"card pulled", Case::Pull, {{root, "Source device removed during transfer"}}},
      {"another card", Case::Swap, {{root, "The card at " + root + " was swapped; no further file is deleted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = shot_file("DCIM/100/IMG_1.JPG", 10);
    const auto later = shot_file("DCIM/100/IMG_2.JPG", 10);
    const std::vector<CopyRecord> records = {record(first), record(later)};
    // The guards hold only the address of this flag, so it has to live until the cleanup returns.
    std::atomic<bool> cancel{false};
    bool swapped = false;
    // The faults are created inside the callback but must go on failing after it returns, so they
    // are kept here until the cleanup is done.
    std::vector<std::unique_ptr<platform::ScopedFault>> pulled;
    CleanupGuards guards;
    guards.cancel = &cancel;
    // No value means the same card is still there. A returned text becomes the start of the
    // reported error, to which the cleanup adds "; no further file is deleted".
    guards.card_changed = [&]() -> std::optional<std::string> {
      if (!swapped) return std::nullopt;
      return "The card at " + root + " was swapped";
    };
    const auto meddle = [&](const fs::path&) {
      switch (c.what) {
        case Case::Cancel: cancel = true; break;
        case Case::Swap: swapped = true; break;
        case Case::Pull:
          // The files stay on disk, but looking at, listing or unlinking anything at or below the
          // card now fails. That simulates a pulled card and still lets the test check afterwards
          // that the later file was not deleted.
          for (const auto op : {platform::FsOp::Stat, platform::FsOp::ReadDir, platform::FsOp::Unlink}) {
            pulled.push_back(
                std::make_unique<platform::ScopedFault>(platform::FaultRule{.op = op, .path = card(), .error = EIO}));
          }
          break;
      }
    };
    platform::ScopedFault meanwhile({.op = platform::FsOp::Unlink, .path = first, .times = 1, .action = meddle});
    const CleanupReport report = cleanup_verified_sources(records, card(), approver(true), guards);
    // Ends the simulated failure before the files are checked and the folders removed.
    pulled.clear();
    EXPECT_EQ(
        report,
        (CleanupReport{
            .files_deleted = 1, .files_skipped = 1, .groups_deleted = 1, .groups_skipped = 1, .errors = c.errors}));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(later));
    fs::remove_all(card());
    fs::remove_all(dest());
  }
}

TEST_F(CleanupFixture, DestinationDirectoriesAreDurableBeforeTheFirstDeletion) {
  const auto a = shot_file("DCIM/100/A.JPG", 1);
  const auto b = shot_file("DCIM/101/B.JPG", 1);
  {
    // Error 0 lets the calls through and only counts them. The path also covers the folders below
    // it, so syncs anywhere in the destination are matched.
    platform::ScopedFault observe({.op = platform::FsOp::Sync, .path = dest(), .error = 0});
    std::uint64_t synced_when_asked = 0;
    // The count is read inside the callback because the order is what matters: a count taken after
    // the cleanup could not tell whether the folders were flushed before the question or after the
    // deletion.
    auto check = [&](std::uint64_t, std::uint64_t) {
      synced_when_asked = observe.matched();
      return true;
    };
    const CleanupReport report = cleanup_verified_sources({record(a), record(b)}, card(), check);
    EXPECT_EQ(synced_when_asked, 4u);  // DCIM/100, DCIM/101 and the folders created above them
    EXPECT_EQ(report.files_deleted, 2u);
  }

  // The two copies lie in different folders, and only the flush of DCIM/102 fails. D stays because
  // its copy's directory entry may not survive a power loss, while C goes. The error names the
  // destination folder, not the source file.
  const auto c = shot_file("DCIM/100/C.JPG", 1);
  const auto d = shot_file("DCIM/102/D.JPG", 1);
  platform::ScopedFault fault({.op = platform::FsOp::Sync, .path = dest() / "DCIM" / "102"});
  const CleanupReport report = cleanup_verified_sources({record(c), record(d)}, card(), approver(true));
  EXPECT_EQ(report, (CleanupReport{.files_deleted = 1,
                                   .files_skipped = 1,
                                   .groups_deleted = 1,
                                   .groups_skipped = 1,
                                   .errors = {{(dest() / "DCIM" / "102").string(),
                                               "Failed to flush destination directory: Input/output error"}}}));
  EXPECT_TRUE(fs::exists(d));
  EXPECT_FALSE(fs::exists(c));
}

// Anything can happen to a copy while the user is asked: right before its shot is deleted,
// each copy must still be the file that was proven, else the shot stays with an error.
TEST_F(CleanupFixture, AShotStaysWhenACopyChangedWhileAsking) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> change;
    // The middle of the expected message, placed between the copy's path and "; the source is
    // kept".
    const char* what;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& copy) { fs::remove(copy); }, "is gone (No such file or directory)"},
      {"cut", [](const fs::path& copy) { fs::resize_file(copy, 3); }, "changed since it was verified"},
      {"grown", [](const fs::path& copy) { append_to(copy, "more"); }, "changed since it was verified"},
      {"replaced by a file of its size",
       [](const fs::path& copy) {
         // The new file is written beside the copy and renamed over it, so the path and the size
         // of 10 bytes stay the same while the file behind them is another one.
         write_file(copy.string() + ".new", std::string(10, 'y'));
         fs::rename(copy.string() + ".new", copy);
       },
       "changed since it was verified"},
      {"edited in place",
       [](const fs::path& copy) {
         write_file(copy, std::string(10, 'y'));
         // Moves the time explicitly, so the case does not depend on how much time has passed
         // since the copy was written or on the resolution of file times.
         fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
       },
       "changed since it was verified"},
      {"rewritten with its time put back",
       [](const fs::path& copy) {
         const auto time = fs::last_write_time(copy);
         write_file(copy, std::string(10, 'y'));
         fs::last_write_time(copy, time);
       },
       "changed since it was verified"},
      {"turned into a folder",
       [](const fs::path& copy) {
         fs::remove(copy);
         fs::create_directory(copy);
       },
       "is no longer a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the copy of the JPG is changed. The raw file of the same shot has an intact copy but
    // stays with it, so two files are skipped with a single error, and IMG_2 shows that other
    // shots still go.
    const auto jpg = shot_file("DCIM/100/IMG_1.JPG", 10);
    const auto raw = shot_file("DCIM/100/IMG_1.CR3", 20);
    const auto other = shot_file("DCIM/100/IMG_2.JPG", 10);
    const fs::path copy = dest() / "DCIM/100/IMG_1.JPG";
    // Changes the copy when the question has already been put, then approves, so only a check made
    // after the answer can notice it.
    auto change_then_approve = [&](std::uint64_t, std::uint64_t) {
      c.change(copy);
      return true;
    };
    const CleanupReport report =
        cleanup_verified_sources({record(jpg), record(raw), record(other)}, card(), change_then_approve);
    EXPECT_EQ(report,
              (CleanupReport{
                  .files_deleted = 1,
                  .files_skipped = 2,
                  .groups_deleted = 1,
                  .groups_skipped = 1,
                  .errors = {{jpg.string(), fmt::format("Copy {} {}; the source is kept", copy.string(), c.what)}}}));
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_TRUE(fs::exists(raw));
    EXPECT_FALSE(fs::exists(other));
    fs::remove_all(card());
    fs::remove_all(dest());
  }
}

// A source written to after it was read (appended, or replaced by another file) holds bytes
// no copy has: it stays, and so does its shot.
TEST_F(CleanupFixture, AShotStaysWhenASourceChangedAfterItWasRead) {
  // The three ways differ in what they leave visible: appending changes the size, rewriting keeps
  // both size and modification time, and renaming puts another file of the same size at the path.
  const std::function<void(const fs::path&)> changes[] = {
      [](const fs::path& source) { append_to(source, "late bytes"); },
      [](const fs::path& source) {
        const auto time = fs::last_write_time(source);
        write_file(source, std::string(10, 'z'));
        fs::last_write_time(source, time);
      },
      [](const fs::path& source) {
        write_file(source.string() + ".new", std::string(10, 'z'));
        fs::rename(source.string() + ".new", source);
      },
  };
  for (const auto& change : changes) {
    const auto jpg = shot_file("DCIM/100/IMG_1.JPG", 10);
    const auto raw = shot_file("DCIM/100/IMG_1.CR3", 20);
    const std::vector<CopyRecord> records = {record(jpg), record(raw)};
    // Has to come after the records are made: they then hold the identity of the source as it was
    // read, and the file on the card no longer matches it.
    change(jpg);
    const CleanupReport report = cleanup_verified_sources(records, card(), approver(true));
    EXPECT_EQ(report, (CleanupReport{.files_deleted = 0,
                                     .files_skipped = 2,
                                     .groups_deleted = 0,
                                     .groups_skipped = 1,
                                     .errors = {{jpg.string(), "Source changed since it was copied; it is kept"}}}));
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_TRUE(fs::exists(raw));
    fs::remove_all(card());
    fs::remove_all(dest());
  }
}

// A copy that is its own source (a destination inside the card, a hard link): deleting the
// source would delete the only copy. The shot stays and nothing about it is asked.
TEST_F(CleanupFixture, ACopyThatIsItsOwnSourceKeepsTheShot) {
  const auto same_path = shot_file("DCIM/100/IMG_1.JPG", 10);
  CopyRecord onto_itself = record(same_path);
  // The added "." makes the path differ as text from the source while naming the same file, so
  // comparing the two strings would not be enough.
  onto_itself.destination = card() / "DCIM" / "." / "100" / "IMG_1.JPG";
  const auto linked = shot_file("DCIM/100/IMG_2.JPG", 10);
  CopyRecord hard_link = record(linked);
  // A hard link cannot be created over an existing file, so the ordinary copy goes first.
  // Afterwards source and destination are two names of one file, with no symbolic link to give it
  // away.
  fs::remove(hard_link.destination);
  fs::create_hard_link(linked, hard_link.destination);

  const CleanupReport report = cleanup_verified_sources({onto_itself, hard_link}, card(), approver(true));
  // Both shots drop out before the question, and with nothing left to delete no question is put.
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(report.files_deleted, 0u);
  EXPECT_EQ(report.groups_skipped, 2u);
  EXPECT_EQ(report.errors,
            (std::vector<PipelineErrorEntry>{{same_path.string(), "Copy " + onto_itself.destination.string() +
                                                                      " is the source file itself; the source is kept"},
                                             {linked.string(), "Copy " + hard_link.destination.string() +
                                                                   " is the source file itself; the source is kept"}}));
  EXPECT_TRUE(fs::exists(same_path));
  EXPECT_TRUE(fs::exists(linked));
}

// A record without the identity of its proof cannot be checked again: its shot stays.
TEST_F(CleanupFixture, ACopyWithoutItsProofKeepsTheShot) {
  const auto jpg = shot_file("DCIM/100/IMG_1.JPG", 10);
  CopyRecord unproven = record(jpg);
  // The record still says it is verified; only the identity is missing. The flag alone is
  // therefore not enough to delete a source.
  unproven.copy_proven_as.reset();
  const CleanupReport report = cleanup_verified_sources({unproven}, card(), approver(true));
  EXPECT_EQ(report.errors,
            (std::vector<PipelineErrorEntry>{
                {jpg.string(), "Copy " + unproven.destination.string() + " was never proven; the source is kept"}}));
  EXPECT_TRUE(fs::exists(jpg));
}

// Covers links, "..", a trailing slash on the root, and files that do not exist.
TEST(IsWithinRoot, ComparesCanonicallyAndFallsBackToThePathsAsPassed) {
  TempDir dir;
  write_file(dir / "card" / "DCIM" / "A.JPG", "a");
  fs::create_symlink(dir / "card", dir / "card-link");
  EXPECT_TRUE(is_within_root(dir / "card-link" / "DCIM" / "A.JPG", dir / "card"));
  EXPECT_TRUE(is_within_root(dir / "card" / "DCIM" / ".." / "DCIM" / "A.JPG", dir / "card/"));
  write_file(dir / "A.JPG", "outside");
  // The path begins with the card's path as text, but its ".." leads out of it. The file exists,
  // so the path can be resolved.
  EXPECT_FALSE(is_within_root(dir / "card" / ".." / "A.JPG", dir / "card"));
  // A missing file has no canonical path, so this result and the next come from the paths as
  // given. "card2" begins with the letters of "card" but is another folder, so whole path
  // components have to be compared, not string prefixes.
  EXPECT_TRUE(is_within_root(dir / "card" / "gone.JPG", dir / "card"));
  EXPECT_FALSE(is_within_root(dir / "card2" / "gone.JPG", dir / "card"));
}

}  // namespace
}  // namespace quarvelline
