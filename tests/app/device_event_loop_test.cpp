/*
 * Feeds scripted arrivals and removals to handle_device_event on the test's own thread, so results
 * can be read as soon as the call returns. The handler works on the fixture's services: it updates
 * the device map, writes the activity log, cancels or drops imports and sends events to the
 * recording sink. The tests compare messages, event names and JSON payloads exactly, order
 * included. One test goes through a channel and run_device_event_loop instead, to cover draining
 * and shutdown.
 */
#include "app/device_event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_loop_helpers.h"

namespace quarvelline {
namespace {

using testing::card;
using testing::DeviceLoopFixture;

DeviceEvent connected(DeviceInfo info) { return DeviceEvent{DeviceEvent::Connected{std::move(info)}}; }
DeviceEvent disconnected(std::string mount_point) {
  return DeviceEvent{DeviceEvent::Disconnected{std::move(mount_point)}};
}

// Serials go into the list exactly as given, with no trimming or change of case, so a test can
// pass near misses.
AppConfig config_with(AutoImportMode mode, std::vector<std::string> serials = {}) {
  AppConfig config = AppConfig::built_in();
  config.auto_import_mode = mode;
  for (auto& serial : serials) config.allowed_cards.push_back(AllowedCard{std::move(serial), "Allowed"});
  return config;
}

ImportSource device_source(std::string mount_point, std::string label) {
  return ImportSource{ImportSource::Device{std::move(mount_point), std::move(label), std::nullopt}};
}

// An import needs a camera card in every mode. AnyCard then asks nothing more and takes a card
// without a serial, while AllowList wants a serial equal byte for byte to a listed one:
// "abcd-1234" does not admit "ABCD-1234", nor does an entry with a trailing blank.
TEST(DeviceEventLoop, AutoImportDecisionTable) {
  struct Case {
    std::string what;
    AutoImportMode mode;
    std::vector<std::string> allowed;
    bool camera;
    std::optional<std::string> serial;
    bool imports;
  };
  const std::vector<Case> cases = {
      {"Never", AutoImportMode::Never, {"ABCD-1234"}, true, "ABCD-1234", false},
      {"AnyCard", AutoImportMode::AnyCard, {}, true, std::nullopt, true},
      {"AnyCard, not a camera card", AutoImportMode::AnyCard, {}, false, "ABCD-1234", false},
      {"AllowList, listed", AutoImportMode::AllowList, {"0000-0001", "ABCD-1234"}, true, "ABCD-1234", true},
      {"AllowList, listed in lower case", AutoImportMode::AllowList, {"abcd-1234"}, true, "ABCD-1234", false},
      {"AllowList, listed with a blank", AutoImportMode::AllowList, {"ABCD-1234 "}, true, "ABCD-1234", false},
      {"AllowList, empty list", AutoImportMode::AllowList, {}, true, "ABCD-1234", false},
      {"AllowList, card without serial", AutoImportMode::AllowList, {""}, true, std::nullopt, false},
      {"AllowList, listed but not a camera card", AutoImportMode::AllowList, {"ABCD-1234"}, false, "ABCD-1234", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps events of earlier rows out of the counts.
    DeviceLoopFixture fixture(config_with(c.mode, c.allowed));
    handle_device_event(connected(card("/media/root/CARD", "CARD", c.camera, c.serial)), fixture.services);
    const auto auto_imports = fixture.sink->events("auto-import");
    if (!c.imports) {
      EXPECT_TRUE(auto_imports.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(auto_imports.size(), 1u) << c.what;
    // The payload is a bare JSON string, not an object, hence the quotes inside the expected text.
    EXPECT_EQ(auto_imports[0].payload.dump(), "\"/media/root/CARD\"") << c.what;
    EXPECT_EQ(fixture.event_names(), (std::vector<std::string>{"device-connected", "auto-import"})) << c.what;
  }
}

TEST(DeviceEventLoop, ArrivalRecordsTheDriveBeforeTellingThePage) {
  DeviceLoopFixture fixture(config_with(AutoImportMode::AnyCard));
  std::vector<std::string> seen_in_map;
  auto devices = fixture.services.devices;
  // The hook notes an event's name only if the first card is already in the map. A
  // "device-connected" at the head of the list therefore proves that the map was filled before the
  // page was told. For the two later drives the lookup still asks for the first card, so their
  // entries show only that it stayed there.
  fixture.sink->before_emit = [&](std::string_view name) {
    if (devices->lookup("/media/root/CARD")) seen_in_map.emplace_back(name);
  };

  handle_device_event(connected(card("/media/root/CARD", "EOS_DIGITAL", true, "ABCD-1234")), fixture.services);
  handle_device_event(connected(card("/media/root/USB", std::nullopt, false)), fixture.services);
  handle_device_event(connected(card("/media/root/NONAME", std::nullopt, true)), fixture.services);

  EXPECT_EQ(seen_in_map, (std::vector<std::string>{"device-connected", "auto-import", "device-connected",
                                                   "device-connected", "auto-import"}));
  // A drive without a label is called "Removable Drive" in the message only; its details keep a
  // null label, as checked below.
  EXPECT_EQ(fixture.activity_messages(),
            (std::vector<std::string>{"Drive connected: EOS_DIGITAL (camera card detected)",
                                      "Drive connected: Removable Drive",
                                      "Drive connected: Removable Drive (camera card detected)"}));
  // recent(1) gives the newest entry, here that of the third arrival, NONAME.
  const auto entries = fixture.services.activity_log.recent(1);
  EXPECT_EQ(entries[0].category, ActivityCategory::DeviceDetected);
  EXPECT_EQ(entries[0].level, ActivityLevel::Info);
  ASSERT_TRUE(entries[0].details.has_value());
  EXPECT_EQ((*entries[0].details)["mount_point"], "/media/root/NONAME");
  EXPECT_TRUE((*entries[0].details)["label"].is_null());

  // Comparing the dumped text, not single fields, also pins the order of the keys.
  EXPECT_EQ(fixture.sink->events()[0].payload.dump(),
            R"({"mount_point":"/media/root/CARD","label":"EOS_DIGITAL","capacity_bytes":64000000000,)"
            R"("is_camera_card":true,"volume_serial":"ABCD-1234"})");
  // The drive that is no camera card is recorded too.
  EXPECT_EQ(fixture.services.devices->values().size(), 3u);
}

TEST(DeviceEventLoop, InvalidUtf8MountPointIsSentLossily) {
  DeviceLoopFixture fixture(config_with(AutoImportMode::AnyCard));
  // The bytes FF and FE never occur in valid UTF-8, and nlohmann's dump() throws on invalid text
  // by default. Each bad byte must therefore become U+FFFD (EF BF BD) before it reaches a payload.
  handle_device_event(connected(card("/media/root/C\xff", "L\xfe", true)), fixture.services);
  EXPECT_EQ(fixture.event_names(), (std::vector<std::string>{"device-connected", "auto-import"}));
  EXPECT_EQ(fixture.sink->events()[0].payload["mount_point"], "/media/root/C\xEF\xBF\xBD");
  EXPECT_EQ(fixture.sink->events()[1].payload.dump(), "\"/media/root/C\xEF\xBF\xBD\"");
  // The map keeps the raw bytes as its key; only the text sent out is altered. A removal that
  // reports the same raw path can thus still find its drive.
  EXPECT_TRUE(fixture.services.devices->lookup("/media/root/C\xff").has_value());

  handle_device_event(connected(card("/media/root/D", "EOS\xfe", true, "AB\xff")), fixture.services);
  // Each of the two arrivals sent a connect and an auto-import event, so index 2 is the second
  // drive's connect event.
  ASSERT_EQ(fixture.sink->events().size(), 4u);
  EXPECT_EQ(fixture.sink->events()[2].payload["label"], "EOS\xEF\xBF\xBD");
  EXPECT_EQ(fixture.services.activity_log.recent(1)[0].message,
            "Drive connected: EOS\xEF\xBF\xBD (camera card detected)");
  // The serial with the bad byte is part of the details, so this dump would throw if only the
  // label and the mount point were cleaned.
  EXPECT_NO_THROW((void)activity_entry_json(fixture.services.activity_log.recent(1)[0]).dump());
}

TEST(DeviceEventLoop, RemovalWithoutImports) {
  DeviceLoopFixture fixture;
  handle_device_event(connected(card("/media/root/CARD", "CARD", true)), fixture.services);
  handle_device_event(disconnected("/media/root/CARD"), fixture.services);

  EXPECT_TRUE(fixture.services.devices->values().empty());
  EXPECT_EQ(fixture.activity_messages(), (std::vector<std::string>{"Drive connected: CARD (camera card detected)",
                                                                   "Drive disconnected: /media/root/CARD"}));
  EXPECT_EQ(fixture.services.activity_log.recent(1)[0].category, ActivityCategory::DeviceRemoved);
  EXPECT_FALSE(fixture.services.activity_log.recent(1)[0].details.has_value());
  // With the built-in configuration even a camera card starts no auto-import.
  EXPECT_EQ(fixture.event_names(), (std::vector<std::string>{"device-connected", "device-disconnected"}));
  EXPECT_EQ(fixture.sink->events()[1].payload.dump(), "\"/media/root/CARD\"");

  handle_device_event(disconnected("/media/root/NEVER_SEEN"), fixture.services);  // not in the map: no harm
  EXPECT_EQ(fixture.activity_messages().back(), "Drive disconnected: /media/root/NEVER_SEEN");
}

TEST(DeviceEventLoop, RemovalCancelsTheRunningImportAndDropsQueuedOnes) {
  DeviceLoopFixture fixture;
  handle_device_event(connected(card("/media/root/CARD", "CARD", true)), fixture.services);
  ImportManager& manager = fixture.services.import_manager->manager;
  // Sent by the page with other spellings of the same mount point.
  ASSERT_EQ(manager.enqueue(device_source("/media/root/CARD/", "CARD"), {}).kind, EnqueueOutcome::Kind::RunNow);
  // Ids count up from 1 in the order of the calls: import 1 runs, and 2, 3 and 4 wait at positions
  // 1, 2 and 3.
  ASSERT_EQ(manager.enqueue(device_source("/media/root//CARD", "CARD"), {}).position, 1u);
  ASSERT_EQ(manager.enqueue(device_source("/media/root/OTHER", "OTHER"), {}).position, 2u);
  ASSERT_EQ(manager.enqueue(device_source("/media/root/CARD", "CARD"), {}).position, 3u);

  handle_device_event(disconnected("/media/root/CARD"), fixture.services);

  ASSERT_EQ(manager.active.count(1), 1u);  // it ends on its own when its run sees the flag
  EXPECT_TRUE(manager.active.at(1).cancel_flag->load());
  // Imports 2 and 4 go although 2 was queued as "/media/root//CARD", so mount points are matched
  // by path and not by spelling. Import 3 belongs to another drive and must stay.
  ASSERT_EQ(manager.queue.size(), 1u);
  EXPECT_EQ(manager.queue.front().id, 3u);
  EXPECT_EQ(
      fixture.activity_messages(),
      (std::vector<std::string>{"Drive connected: CARD (camera card detected)", "Drive disconnected: /media/root/CARD",
                                "Cancelled 1 active import after card removal: /media/root/CARD",
                                "Removed queued import 2 after card removal: CARD",
                                "Removed queued import 4 after card removal: CARD"}));
  EXPECT_EQ(fixture.services.activity_log.recent(1)[0].category, ActivityCategory::General);
  const auto completes = fixture.sink->events("import-complete");
  ASSERT_EQ(completes.size(), 2u);
  // The payload carries the mount point of the removal, not the double-slash spelling import 2 was
  // queued with, so the page sees one form of the path.
  EXPECT_EQ(completes[0].payload.dump(), R"({"import_id":2,"label":"CARD","mount_point":"/media/root/CARD"})");
  EXPECT_EQ(completes[1].payload.dump(), R"({"import_id":4,"label":"CARD","mount_point":"/media/root/CARD"})");
  // Only the two dropped imports are reported complete here; for import 1 the handler does no more
  // than set the cancel flag.
  EXPECT_EQ(fixture.event_names(), (std::vector<std::string>{"device-connected", "device-disconnected",
                                                             "import-complete", "import-complete"}));
}

TEST(DeviceEventLoop, RemovalCountsSeveralActiveImports) {
  // In parallel mode both imports become active at once, which gives the plural wording something
  // to count.
  DeviceLoopFixture fixture(AppConfig::built_in(), ImportMode::Parallel);
  ImportManager& manager = fixture.services.import_manager->manager;
  manager.enqueue(device_source("/media/u/EOS", "A"), {});
  manager.enqueue(device_source("/media/u/EOS/", "A"), {});
  // No arrival came first, so the imports are found by their own mount points and not through the
  // device map.
  handle_device_event(disconnected("/media/u/EOS"), fixture.services);
  EXPECT_EQ(fixture.activity_messages().back(), "Cancelled 2 active imports after card removal: /media/u/EOS");
  EXPECT_TRUE(fixture.sink->events("import-complete").empty());
}

TEST(DeviceEventLoop, LoopHandlesScriptedReportsInOrderUntilTheMonitorEnds) {
  DeviceLoopFixture fixture(config_with(AutoImportMode::AnyCard));
  // Nothing is received until all four events have been sent, as sender and receiver share this
  // thread, so the capacity must be at least four.
  auto [sender, receiver] = make_channel<DeviceEvent>(kDeviceChannelCapacity);
  const DeviceInfo before = card("/media/root/A", "A", false);
  const DeviceInfo after = card("/media/root/A", "A", true);  // the record changed: reported again
  for (auto& event : {connected(before), connected(card("/media/root/B", "B", false)), disconnected("/media/root/A"),
                      connected(after)}) {
    ASSERT_TRUE(sender.send(event));
  }
  // Dropping the sender is what ends the loop. The stop token below never fires, so with the
  // sender still open the loop would wait for more events after the fourth.
  sender.reset();
  std::stop_source never_stopped;
  run_device_event_loop(receiver, fixture.services, never_stopped.get_token());  // returns once drained

  EXPECT_EQ(fixture.event_names(),
            (std::vector<std::string>{"device-connected", "device-connected", "device-disconnected", "device-connected",
                                      "auto-import"}));
  EXPECT_EQ(fixture.sink->events()[1].payload["mount_point"], "/media/root/B");
  // A was added, removed and added again beside B, which leaves two drives, and A's record is the
  // later one with the camera flag set.
  ASSERT_EQ(fixture.services.devices->values().size(), 2u);
  EXPECT_TRUE(fixture.services.devices->lookup("/media/root/A")->is_camera_card);
}

TEST(DeviceEventLoop, FailedSendsDoNotStopTheSteps) {
  DeviceLoopFixture fixture(config_with(AutoImportMode::AnyCard));
  // Every send fails from here on, yet the map and the log must still follow the drive.
  fixture.sink->fail_emits("no page");
  handle_device_event(connected(card("/media/root/CARD", "CARD", true)), fixture.services);
  EXPECT_TRUE(fixture.services.devices->lookup("/media/root/CARD").has_value());
  handle_device_event(disconnected("/media/root/CARD"), fixture.services);
  EXPECT_TRUE(fixture.services.devices->values().empty());
  // One message for the arrival and one for the removal: a failed send adds none of its own.
  EXPECT_EQ(fixture.activity_messages().size(), 2u);
}

// The activity log stores details as an unordered-key JSON value, so a drive's details come
// out alphabetically instead of in the DeviceInfo order the page and the log file expect.
TEST(DeviceEventLoop, ActivityDetailsKeepTheDeviceInfoKeyOrder) {
  DeviceLoopFixture fixture;
  handle_device_event(connected(card("/media/root/CARD", "CARD", true, "ABCD-1234")), fixture.services);
  const auto json = activity_entry_json(fixture.services.activity_log.recent(1)[0]);
  EXPECT_EQ(json["details"].dump(), R"({"mount_point":"/media/root/CARD","label":"CARD","capacity_bytes":64000000000,)"
                                    R"("is_camera_card":true,"volume_serial":"ABCD-1234"})");
}

}  // namespace
}  // namespace quarvelline
