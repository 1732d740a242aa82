/*
 * Exercises the import manager without running a pipeline: the tests call enqueue, finish, end_run
 * and the cancel methods by hand and inspect the returned values and the public members. In serial
 * mode one import is active and the rest wait until finish or end_run hands out the front entry;
 * in parallel mode all are active at once. Ids count up from 1 in the order of enqueueing, so a
 * literal id stands for the position of its enqueue call. The last test goes through
 * enqueue_import and the shared lock instead.
 */
#include "import_manager/import_manager.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "support/recording_ui.h"

namespace quarvelline {
namespace {

using testing::RecordingUi;
using Kind = EnqueueOutcome::Kind;

ImportSource card(std::string mount_point, std::string label = "Removable Drive") {
  return ImportSource{ImportSource::Device{std::move(mount_point), std::move(label), std::nullopt}};
}

ImportSource folder(std::string path) { return ImportSource{ImportSource::Directory{std::move(path)}}; }

// A pipeline told apart from the others by its number of steps.
PipelineConfig marked(std::size_t mark) {
  PipelineConfig pipeline;
  // The steps are not executed in these tests; repeating one step is enough to make two
  // configurations compare unequal.
  pipeline.steps.assign(mark, DeleteFromSource{});
  return pipeline;
}

std::vector<std::uint64_t> ids_of(const std::vector<ImportStatus>& statuses) {
  std::vector<std::uint64_t> ids;
  for (const auto& status : statuses) ids.push_back(status.id);
  return ids;
}

// The same for queue entries, the form in which the cancel methods return what they removed.
std::vector<std::uint64_t> ids_of(const std::vector<QueuedImport>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

TEST(ImportManager, EnqueueRunsFirstAndQueuesTheRestInSerialModeOnly) {
  ImportManager serial(ImportMode::Serial);
  // The last value is the place in the queue, counted from 1 without the running import; 0 goes
  // with an import that runs at once.
  EXPECT_EQ(serial.enqueue(card("E:\\"), marked(1)), (EnqueueOutcome{1, Kind::RunNow, 0}));
  EXPECT_EQ(serial.enqueue(card("F:\\"), marked(2)), (EnqueueOutcome{2, Kind::Queued, 1}));
  EXPECT_EQ(serial.enqueue(folder("/photos"), marked(3)), (EnqueueOutcome{3, Kind::Queued, 2}));
  EXPECT_EQ(serial.active.size(), 1u);
  EXPECT_EQ(serial.queue.size(), 2u);

  ImportManager parallel(ImportMode::Parallel);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    // The mount point is the same three times: parallel mode does not hold back a second import of
    // one card.
    EXPECT_EQ(parallel.enqueue(card("E:\\"), marked(id)), (EnqueueOutcome{id, Kind::RunNow, 0}));
  }
  EXPECT_EQ(parallel.active.size(), 3u);
  EXPECT_TRUE(parallel.queue.empty());
}

TEST(ImportManager, FinishStartsTheFrontEntryUnderItsOwnIdWithItsOwnPipeline) {
  ImportManager manager(ImportMode::Serial);
  (void)manager.enqueue(folder("/organize/me"), marked(1));
  (void)manager.enqueue(card("E:\\", "CARD"), marked(2));
  (void)manager.enqueue(folder("/second"), marked(3));
  // An empty result means the path was reserved, here for import 1. The check after finish(1)
  // would prove nothing if this first reservation had failed.
  ASSERT_FALSE(manager.reservations->try_reserve({"/dest/a.jpg"}, 1).has_value());

  // finish does two things in serial mode: it drops import 1 and moves the front entry to the
  // active ones. The returned entry is therefore already listed as active, and the caller has only
  // to start it.
  std::optional<QueuedImport> next = manager.finish(1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, 2u);
  EXPECT_EQ(next->pipeline, marked(2));
  EXPECT_EQ(next->source, card("E:\\", "CARD"));
  // The finished import's reservations are free again.
  EXPECT_FALSE(manager.reservations->try_reserve({"/dest/a.jpg"}, 9).has_value());

  // Active imports come first, then the queue in order. Positions are counted afresh: import 3 was
  // at 2 and is now at 1.
  std::vector<ImportStatus> statuses = manager.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].id, 2u);
  EXPECT_EQ(statuses[0].state, (ImportState{ImportState::Kind::Active, 0}));
  EXPECT_EQ(statuses[0].label, "CARD");
  EXPECT_EQ(statuses[1].id, 3u);
  EXPECT_EQ(statuses[1].state, (ImportState{ImportState::Kind::Queued, 1}));
  EXPECT_EQ(statuses[1].label, "/second");

  next = manager.finish(2);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->pipeline, marked(3));
  EXPECT_FALSE(manager.finish(3).has_value());
  EXPECT_TRUE(manager.is_idle());
  EXPECT_FALSE(manager.finish(42).has_value()) << "an unknown id changes nothing";
}

TEST(ImportManager, FinishInParallelModeNeverTakesFromTheQueue) {
  ImportManager manager(ImportMode::Parallel);
  (void)manager.enqueue(card("E:\\"), marked(1));
  (void)manager.enqueue(card("F:\\"), marked(2));
  // Import 2 has been running since it was enqueued, so finish must not hand it out for a second
  // start.
  EXPECT_FALSE(manager.finish(1).has_value());
  EXPECT_EQ(ids_of(manager.statuses()), (std::vector<std::uint64_t>{2}));
}

TEST(ImportManager, CancelFlagsRunningRemovesQueuedAndNeverReusesIds) {
  ImportManager manager(ImportMode::Serial);
  for (int i = 0; i < 4; ++i) (void)manager.enqueue(card("E:\\"), marked(i));

  // Import 1 runs and 2 to 4 wait. A waiting entry has no run to stop, so it can vanish at once.
  EXPECT_EQ(manager.cancel(3), CancelOutcome::RemovedFromQueue);
  std::vector<ImportStatus> statuses = manager.statuses();
  ASSERT_EQ(ids_of(statuses), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(statuses[2].state, (ImportState{ImportState::Kind::Queued, 2})) << "the entries behind move up";

  // This pointer and the manager's entry share one flag, which is how a cancel reaches a run that
  // holds its own copy. The cancel sets the flag and nothing more; the entry stays until finish.
  auto flag = manager.active.at(1).cancel_flag;
  EXPECT_EQ(manager.cancel(1), CancelOutcome::CancelledActive);
  EXPECT_EQ(manager.cancel(1), CancelOutcome::CancelledActive) << "a second cancel answers the same";
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(ids_of(manager.statuses()), (std::vector<std::uint64_t>{1, 2, 4})) << "listed until finished";

  EXPECT_EQ(manager.cancel(3), CancelOutcome::NotFound);
  EXPECT_EQ(manager.cancel(99), CancelOutcome::NotFound);
  (void)manager.finish(1);
  EXPECT_EQ(manager.cancel(1), CancelOutcome::NotFound);
  // Imports 1 and 3 are gone, yet the next id is 5. As ids are not handed out twice, a late cancel
  // for an old id cannot hit a newer import.
  EXPECT_EQ(manager.enqueue(card("E:\\"), {}).id, 5u);
}

TEST(ImportManager, CancelDeviceTouchesOnlyCardImportsOfAnEqualMountPoint) {
  ImportManager manager(ImportMode::Serial);
  (void)manager.enqueue(card("/media/u/E"), {});           // 1 active
  (void)manager.enqueue(card("/media/u/E/"), {});          // 2 same card
  (void)manager.enqueue(card("/media/u/F"), {});           // 3 other card
  (void)manager.enqueue(folder("/media/u/E/Photos"), {});  // 4 organize run on that card
  (void)manager.enqueue(card("media/u/E"), {});            // 5 no root: another path
  (void)manager.enqueue(card("/media//u/./E"), {});        // 6 same card, other spelling
  (void)manager.enqueue(card("/media/u/E\\"), {});         // 7 a backslash is part of the name

  // Paths are compared after tidying: a trailing slash, a doubled slash and a "." part make no
  // difference, so 1, 2 and 6 match. The running one is flagged and returned as an id; the waiting
  // ones are taken out and returned as whole entries.
  CancelledImports first = manager.cancel_device("/media/u/E");
  EXPECT_EQ(first.cancelled_ids, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids_of(first.removed), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_TRUE(manager.active.at(1).cancel_flag->load());
  EXPECT_EQ(ids_of(manager.statuses()), (std::vector<std::uint64_t>{1, 3, 4, 5, 7}));

  // Without the leading slash this is a relative path, so it matches entry 5 and leaves run 1
  // alone.
  CancelledImports again = manager.cancel_device("media/u/E");
  EXPECT_TRUE(again.cancelled_ids.empty());
  EXPECT_EQ(ids_of(again.removed), (std::vector<std::uint64_t>{5}));

  // The tidying applies to the argument too. Run 1 is still listed because finish has not been
  // called for it, while its queued twins are already gone.
  CancelledImports repeat = manager.cancel_device("/media/u/E/");
  EXPECT_EQ(repeat.cancelled_ids, (std::vector<std::uint64_t>{1})) << "an already cancelled run is listed again";
  EXPECT_TRUE(repeat.removed.empty());
}

TEST(ImportManager, CancelDeviceNeverMatchesADirectorySource) {
  // Parallel mode makes both imports active, so the folder import has a flag to inspect. Their
  // paths are equal and only the kind of source tells them apart.
  ImportManager manager(ImportMode::Parallel);
  (void)manager.enqueue(folder("/media/card"), {});
  (void)manager.enqueue(card("/media/card"), {});
  CancelledImports result = manager.cancel_device("/media/card/");
  EXPECT_EQ(result.cancelled_ids, (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(manager.active.at(1).cancel_flag->load());
}

TEST(ImportManager, CancelAllFlagsEveryRunAndEmptiesTheQueue) {
  ImportManager manager(ImportMode::Serial);
  // Cancelling an idle manager uses up no id and does not block what follows: the next enqueue
  // still gets id 1 and runs.
  CancelledImports nothing = manager.cancel_all(CancelReason::Quit);
  EXPECT_TRUE(nothing.cancelled_ids.empty());
  EXPECT_TRUE(nothing.removed.empty());

  (void)manager.enqueue(card("E:\\"), {});
  (void)manager.enqueue(folder("/a"), {});
  (void)manager.enqueue(card("F:\\"), {});
  CancelledImports all = manager.cancel_all(CancelReason::Quit);
  EXPECT_EQ(all.cancelled_ids, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids_of(all.removed), (std::vector<std::uint64_t>{2, 3}));
  // With the queue empty, a later finish of run 1 has no entry to hand out, so no new import
  // starts during a quit.
  EXPECT_TRUE(manager.queue.empty());
  EXPECT_TRUE(manager.active.at(1).cancel_flag->load());
}

TEST(ImportManager, TheFirstCancelGivesTheReason) {
  // All three must be active at once so that each can be cancelled in a different way first.
  ImportManager manager(ImportMode::Parallel);
  (void)manager.enqueue(card("/media/A"), {});
  (void)manager.enqueue(card("/media/B"), {});
  (void)manager.enqueue(card("/media/C"), {});
  EXPECT_EQ(manager.cancel_reason(1), std::nullopt);
  (void)manager.cancel(1);
  (void)manager.cancel_device("/media/B");
  (void)manager.cancel_all(CancelReason::Quit);
  // cancel_all reaches all three runs, but imports 1 and 2 keep the reason they already had. A
  // plain cancel counts as User and cancel_device as CardRemoved.
  EXPECT_EQ(manager.cancel_reason(1), CancelReason::User);
  EXPECT_EQ(manager.cancel_reason(2), CancelReason::CardRemoved);
  EXPECT_EQ(manager.cancel_reason(3), CancelReason::Quit);
  // An unknown id gives the same empty answer as a run that was not cancelled, so the answer alone
  // does not tell the two apart.
  EXPECT_EQ(manager.cancel_reason(4), std::nullopt);
}

TEST(ImportManager, StatusesJsonShowsQueuedActiveAndProgress) {
  ImportManager manager(ImportMode::Serial);
  EXPECT_TRUE(manager.statuses().empty());
  for (int i = 0; i < 4; ++i) (void)manager.enqueue(card("E:\\"), {});
  (void)manager.cancel(2);
  (void)manager.cancel(3);
  // Imports 2 and 3 were taken from the queue, so import 4 has moved from position 3 to 1.
  std::vector<ImportStatus> statuses = manager.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  // The state has two shapes: an object with the position while queued, a bare string when active
  // or complete. A reader of this JSON has to handle both.
  EXPECT_EQ(import_status_json(statuses[1]).dump(),
            R"({"id":4,"label":"Removable Drive","state":{"queued":{"position":1}},"progress":null})");
  EXPECT_EQ(import_status_json(statuses[0]).dump(),
            R"({"id":1,"label":"Removable Drive","state":"active","progress":null})");
  EXPECT_EQ(import_state_json(ImportState{ImportState::Kind::Complete, 0}).dump(), R"("complete")");

  PipelineStatus reported;
  reported.state = PipelineState::Copying;
  reported.current_file = "IMG_0001.JPG";
  // Writing into the slot plays the part of a running pipeline. The earlier list is a snapshot, so
  // statuses() has to be called again to see the change.
  manager.active.at(1).status_slot->status = reported;
  statuses = manager.statuses();
  EXPECT_EQ(statuses[0].progress, reported);
  EXPECT_EQ(import_status_json(statuses[0])["progress"]["current_file"], "IMG_0001.JPG");
  EXPECT_EQ(manager.pipeline_status(1), reported);
  EXPECT_EQ(manager.pipeline_status(4), std::nullopt) << "a queued import has no status";
}

TEST(ImportManager, DirectoryLabelIsItsPathAsValidText) {
  EXPECT_EQ(folder("/photos/2024").label(), "/photos/2024");
  // The FF byte becomes U+FFFD, written EF BF BD. The letter after each escape is no hex digit, so
  // the escape ends where it should.
  EXPECT_EQ(folder(std::string("/ph\xFFotos")).label(), "/ph\xEF\xBF\xBDotos");
  EXPECT_EQ(card("e:/", "EOS_DIGITAL").label(), "EOS_DIGITAL");
  EXPECT_EQ(card("e:/", "EOS_DIGITAL").path_text(), "e:/") << "the mount point stays as sent";
}

TEST(ImportManager, ConfirmDeleteQueuesAnswersForTheActiveImportOnly) {
  ImportManager manager(ImportMode::Serial);
  (void)manager.enqueue(card("E:\\"), {});
  for (int i = 0; i < 4; ++i) (void)manager.enqueue(card("E:\\"), {});

  // Import 5 exists but still waits in the queue, so a known id alone is not enough to be
  // confirmed.
  Status queued = manager.confirm_delete(5, true);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "No active import with id 5");
  EXPECT_TRUE(manager.confirm_delete(1, true).has_value()) << "no channel yet: nothing to do";

  // Both answers are sent before anything is read. With room for 64 they fit, and the test would
  // hang if confirm_delete waited for a reader.
  auto [sender, receiver] = make_channel<bool>(64);
  manager.active.at(1).confirm_slot->sender = sender;
  ASSERT_TRUE(manager.confirm_delete(1, false).has_value());
  ASSERT_TRUE(manager.confirm_delete(1, true).has_value());
  // Answers arrive in the order given, false before true. The one sent before the channel existed
  // was dropped, not kept for later, so the third read finds nothing.
  EXPECT_EQ(receiver.try_recv(), false);
  EXPECT_EQ(receiver.try_recv(), true);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);

  receiver.close();
  EXPECT_TRUE(manager.confirm_delete(1, true).has_value()) << "a run that stopped listening is ignored";
}

TEST(ImportManager, BatchEndsOnlyWhenIdleWithTheSummedTotals) {
  ImportManager serial(ImportMode::Serial);
  for (int i = 0; i < 3; ++i) (void)serial.enqueue(card("E:\\"), marked(i));
  // end_run adds the run's files and errors to the batch and then ends it as finish does. Import 2
  // becomes active in the same call, so the manager is not idle and the batch goes on.
  RunEnd first = serial.end_run(1, 10, 0);
  EXPECT_FALSE(first.batch_ended.has_value());
  ASSERT_TRUE(first.next.has_value());
  EXPECT_EQ(first.next->id, 2u);
  const BatchError second_error{"CARD", {"/c/A.JPG", "Checksum mismatch"}};
  EXPECT_FALSE(serial.end_run(2, 5, 2, second_error).batch_ended.has_value());
  // Set by hand to show below that the end of the batch clears it; left set, it would suppress the
  // copy notice of the next batch.
  serial.copying_done_notified = true;
  RunEnd last = serial.end_run(3, 1, 1, BatchError{"CARD", {"/c/B.JPG", "later"}});
  // Files are 10 + 5 + 1 = 16 and errors 0 + 2 + 1 = 3. The 2 counts the runs that had errors,
  // which are imports 2 and 3.
  EXPECT_EQ(last.batch_ended, (BatchTotals{16, 3, 2, second_error})) << "the batch's first error is kept";
  EXPECT_FALSE(last.next.has_value());
  EXPECT_EQ(serial.batch_files_copied, 0u);
  EXPECT_EQ(serial.batch_errors, 0u);
  EXPECT_FALSE(serial.batch_ran);
  EXPECT_FALSE(serial.copying_done_notified);

  ImportManager parallel(ImportMode::Parallel);
  (void)parallel.enqueue(card("E:\\"), {});
  (void)parallel.enqueue(card("F:\\"), {});
  EXPECT_FALSE(parallel.end_run(1, 4, 0).batch_ended.has_value()) << "the other import is still running";
  EXPECT_EQ(parallel.end_run(2, 6, 0).batch_ended, (BatchTotals{10, 0}));
  (void)parallel.enqueue(card("E:\\"), {});
  // A run that copied nothing still makes a batch: its totals are zero rather than absent, so the
  // caller can still give a notice for it.
  EXPECT_EQ(parallel.end_run(3, 0, 0).batch_ended, (BatchTotals{0, 0})) << "a new batch starts from zero";
}

TEST(ImportManager, CopyDoneIsDueOnceWhenEveryRunningImportIsPastCopyingAndNothingWaits) {
  ImportManager serial(ImportMode::Serial);
  (void)serial.enqueue(card("E:\\"), {});
  (void)serial.enqueue(card("F:\\"), {});
  EXPECT_FALSE(serial.mark_copy_done(1)) << "an import still waits in the queue";
  (void)serial.end_run(1, 1, 0);
  // Import 1 has ended and import 2 has left the queue, so nothing is left to copy after this one.
  EXPECT_TRUE(serial.mark_copy_done(2));
  EXPECT_FALSE(serial.mark_copy_done(2)) << "once per batch";

  ImportManager parallel(ImportMode::Parallel);
  (void)parallel.enqueue(card("E:\\"), {});
  (void)parallel.enqueue(card("F:\\"), {});
  (void)parallel.enqueue(card("G:\\"), {});
  EXPECT_FALSE(parallel.mark_copy_done(1));
  EXPECT_FALSE(parallel.mark_copy_done(2)) << "import 3 never reached verification";
  (void)parallel.end_run(3, 0, 1);
  // Import 2 was marked before and simply asks again. Its first mark and that of import 1 are
  // remembered, so with import 3 gone all the remaining runs are past copying.
  EXPECT_TRUE(parallel.mark_copy_done(2)) << "due once the import that held it back is gone";
  // Import 1 is past copying as well, but the one notice of this batch has just been given out.
  EXPECT_FALSE(parallel.mark_copy_done(1));
  EXPECT_FALSE(parallel.mark_copy_done(77)) << "an unknown id sets nothing";
}

TEST(ImportManager, BatchNotificationFollowsTheFinishingPipelinesFlags) {
  // A default pipeline has both notices on, as the cases with {} show, so they have to be switched
  // off here.
  PipelineConfig quiet;
  quiet.notify_on_complete = false;
  quiet.notify_on_error = false;
  // The totals list files copied, errors, runs with errors and the first error; trailing values
  // left out of a case take their defaults.
  struct Case {
    BatchTotals totals;
    PipelineConfig pipeline;
    std::optional<Notification> expected;
  };
  // A file's error is shown with the last part of its path, IMG_0001.JPG. The next one already
  // names its path in the message and gets nothing in front, and an empty path leaves the message
  // alone.
  const BatchError checksum{"CARD_A", {"/media/CARD_A/DCIM/IMG_0001.JPG", "Checksum mismatch"}};
  const BatchError missing{"CARD_B", {"/photos", "Destination folder does not exist: /photos"}};
  const BatchError whole_card{"CARD_C", {"", "Import ended abnormally: boom"}};
  // This reason is 335 bytes long. The expected text keeps 237 of them, the 25 before the first x
  // and 212 x's, and adds an ellipsis of three bytes, which makes 240.
  const BatchError long_reason{"CARD_D", {"", "Destination failed at /m/" + std::string(300, 'x') + ": No space"}};
  // A single error turns the notice into Import Error even when 12 files were copied. One failed
  // run is named by its label, several are counted, and without a first error the text gives the
  // bare count.
  const std::vector<Case> cases = {
      {{12, 0}, {}, Notification{"Import Complete", "12 files copied successfully. Safe to remove card(s)."}},
      {{1, 0}, {}, Notification{"Import Complete", "1 file copied successfully. Safe to remove card(s)."}},
      {{0, 0}, {}, Notification{"Import Complete", "No new files to copy. Safe to remove card(s)."}},
      {{12, 1, 1, checksum},
       {},
       Notification{"Import Error", "Import from CARD_A finished with 1 error: IMG_0001.JPG: Checksum mismatch"}},
      {{12, 3, 1, missing},
       {},
       Notification{"Import Error",
                    "Import from CARD_B finished with 3 errors: Destination folder does not exist: /photos"}},
      {{0, 5, 3, whole_card},
       {},
       Notification{"Import Error",
                    "3 imports finished with 5 errors. First, from CARD_C: Import ended abnormally: boom"}},
      {{0, 1, 1, long_reason},
       {},
       Notification{"Import Error", "Import from CARD_D finished with 1 error: Destination failed at /m/" +
                                        std::string(237 - 25, 'x') + "\xE2\x80\xA6"}},
      {{12, 3}, {}, Notification{"Import Error", "Import finished with 3 errors"}},
      {{12, 0}, quiet, std::nullopt},
      {{12, 3}, quiet, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_notification(c.totals, c.pipeline), c.expected);

  PipelineConfig errors_only = quiet;
  errors_only.notify_on_error = true;
  EXPECT_EQ(batch_notification({1, 0}, errors_only), std::nullopt) << "no fall-back to the other notice";
}

TEST(EnqueueImport, AnnouncesAQueuedImportWithTheLockHeld) {
  SharedImportManager shared(ImportMode::Serial);
  ActivityLog activity;
  RecordingUi sink;
  std::vector<bool> lock_held;
  sink.before_emit = [&](std::string_view) {
    // try_lock from another thread tells whether the manager's mutex is held right now.
    bool free = false;
    // A thread that owns a std::mutex must not call try_lock on it, so another thread has to ask.
    // The join makes the result ready to read, and a lock that was gained is given back at once so
    // that later calls do not hang.
    std::thread([&] {
      free = shared.mutex.try_lock();
      if (free) shared.mutex.unlock();
    }).join();
    lock_held.push_back(!free);
  };

  EnqueueOutcome first = enqueue_import(shared, card("e:/", "EOS"), {}, activity, sink);
  EXPECT_EQ(first, (EnqueueOutcome{1, Kind::RunNow, 0}));
  EXPECT_TRUE(sink.events().empty()) << "a start is announced by the import task";
  EXPECT_TRUE(activity.recent(10).empty());

  // The same card is queued a second time and not refused as a duplicate.
  EXPECT_EQ(enqueue_import(shared, card("e:/", "EOS"), {}, activity, sink), (EnqueueOutcome{2, Kind::Queued, 1}));
  EXPECT_EQ(enqueue_import(shared, folder("/photos/in"), {}, activity, sink), (EnqueueOutcome{3, Kind::Queued, 2}));

  std::vector<testing::UiRecord> events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "import-queued");
  EXPECT_EQ(events[0].payload.dump(), R"({"import_id":2,"label":"EOS","mount_point":"e:/","position":1})");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"import_id":3,"label":"/photos/in","mount_point":"/photos/in","position":2})");
  // Holding the lock during the event keeps another thread from ending the running import and
  // starting this one before its queued event is out.
  EXPECT_EQ(lock_held, (std::vector<bool>{true, true}));

  std::vector<ActivityEntry> entries = activity.recent(10);
  ASSERT_EQ(entries.size(), 2u);
  // The entries come oldest first, and the wording follows the kind of source: "Import from" for a
  // card, "Organize of" for a folder.
  EXPECT_EQ(entries[0].message, "Import from EOS queued (position 1)");
  EXPECT_EQ(entries[0].category, ActivityCategory::PipelineStarted);
  EXPECT_EQ(entries[0].level, ActivityLevel::Info);
  EXPECT_EQ(entries[1].message, "Organize of /photos/in queued (position 2)");
}

}  // namespace
}  // namespace quarvelline
