// The updater against a local HTTPS server that only these tests trust: offers, downloads,
// signature and package checks, and the answers to the page's commands.
#include "desktop/updater/updater.h"

#include <condition_variable>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/updater/debian_package.h"
#include "support/recording_ui.h"
#include "support/temp_dir.h"
#include "update_server_helpers.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TestHttpsServer;

// Keeps what it was asked to install: the bytes of the package at that moment.
class RecordingInstaller final : public PackageInstaller {
 public:
  // The bytes are read during the call because the updater removes the download afterwards. The
  // call is recorded before the error is returned, so a refused install counts as well.
  Status install(const fs::path& package) override {
    std::lock_guard lock(mutex_);
    installed_.push_back(testing::read_file(package));
    if (error_) return fail(*error_);
    return {};
  }
  // Holds for all later installs; call it while no install is running.
  void fail_with(std::string error) { error_ = std::move(error); }
  std::vector<std::string> installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> installed_;
  std::optional<std::string> error_;
};

// Made once for the whole suite: authorities, certificates, key pairs and packages.
struct Material {
  // The members are built in this order: the folder comes first because the others write into it,
  // and each authority comes before the certificates it issues. The folder is destroyed last.
  testing::TempDir dir;
  testing::TestAuthority authority = testing::make_authority(dir.path(), "trusted-authority");
  testing::ServerCertificate server =
      testing::issue_server_certificate(authority, dir.path(), "server", "IP:127.0.0.1");
  // Issued by the trusted authority but for another host, so only the host name check can refuse
  // it.
  testing::ServerCertificate other_host =
      testing::issue_server_certificate(authority, dir.path(), "other-host", "DNS:updates.invalid");
  testing::TestAuthority stranger = testing::make_authority(dir.path(), "unknown-authority");
  // The address is right but the issuer is not trusted, the opposite case to other_host.
  testing::ServerCertificate untrusted =
      testing::issue_server_certificate(stranger, dir.path(), "untrusted", "IP:127.0.0.1");
  testing::MinisignKeyPair keys = testing::make_minisign_keys(dir.path(), "release");
  testing::MinisignKeyPair other_keys = testing::make_minisign_keys(dir.path(), "other");
  fs::path package = testing::make_debian_package(dir.path(), "quarvelline", "0.9.0", "amd64");
  fs::path old_package = testing::make_debian_package(dir.path(), "quarvelline", "0.7.0", "amd64");
  // Same version and architecture as the good package, so only the program's name tells them
  // apart.
  fs::path foreign_package = testing::make_debian_package(dir.path(), "otherprogram", "0.9.0", "amd64");
};

// Filled in SetUpTestSuite rather than at program start, so the outside programs run only when a
// test of this suite does.
Material* material = nullptr;

// The manifest has a single platform entry, under the name the updater looks for on this machine.
// The signature goes in as the base64 of the whole signature file, comments included.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file) {
  nlohmann::ordered_json manifest = {
      {"version", version},
      {"notes", "Faster imports"},
      {"pub_date", "2025-03-01T10:00:00Z"},
      {"platforms",
       {{std::string(update_platform()), {{"url", url}, {"signature", testing::base64_text(signature_file)}}}}}};
  return manifest.dump();
}

// Each test gets a fresh download folder, server, installer and event recorder, and shares only
// the material, which is made before the first of them is constructed. A test publishes a release,
// builds an updater on the server's address, and then looks at the result, the installer and the
// download folder.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { material = new Material; }
  static void TearDownTestSuite() {
    delete material;  // the secret keys go with their folder
    material = nullptr;
  }

  std::unique_ptr<Updater> make_updater(const std::string& endpoint, std::optional<HttpsTimeouts> timeouts = {}) {
    UpdaterConfig config;
    // One set of limits is used for both the check and the download; without it the configuration
    // keeps its defaults.
    if (timeouts) config.check_timeouts = config.download_timeouts = *timeouts;
    config.endpoint = endpoint;
    // The key is configured as the base64 of the whole public key file, the same wrapping as the
    // manifest's signature.
    config.pubkey = testing::base64_text(material->keys.public_key_text());
    // The offer cases are measured against this version: 0.8.3 is newer, while 0.8.2-rc.1 is
    // older.
    config.current_version = "0.8.2";
    config.architecture = "amd64";
    config.download_parent = downloads.path();
    // The test authority is what makes the local server's certificate acceptable.
    config.https.ca_file = material->authority.certificate;
    return std::make_unique<Updater>(config, installer, events);
  }

  // The release 0.9.0, its package served as `served` and signed as `signature`.
  void publish(const std::string& served, const std::string& signature, const std::string& version = "0.9.0") {
    // The signature text is taken as given and need not belong to `served`; the refusal tests rely
    // on that.
    server.serve("/pkg.deb", {200, served, std::nullopt});
    server.serve("/latest.json", {200, manifest(version, server.url("/pkg.deb"), signature), std::nullopt});
  }

  // Checks for updates and returns the id that download_and_install needs. ASSERT macros work only
  // in functions that return void, so a failure is recorded and 0 returned instead. A successful
  // check without an offer gives a record that is not an object.
  std::uint64_t offered_rid(Updater& updater) {
    auto record = updater.check();
    EXPECT_TRUE(record) << record.error();
    if (!record || !record->is_object()) {
      ADD_FAILURE() << "no update offered";
      return 0;
    }
    return (*record)["rid"].get<std::uint64_t>();
  }

  bool downloads_empty() const { return fs::is_empty(downloads.path()); }

  testing::TempDir downloads;
  TestHttpsServer server{material->server};
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  std::shared_ptr<RecordingUi> events = std::make_shared<RecordingUi>();
};

// Runs the whole path twice, once for each signature form: check, download, verification, install,
// clean-up. The installer and the server are shared by both passes, so the totals below count two
// of each.
TEST_F(UpdaterTest, InstallsANewerReleaseOnlyAfterItsSignatureAndPackageCheck) {
  const std::string package = testing::read_file(material->package);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    publish(package, testing::minisign_sign(material->keys, material->package, legacy));
    auto updater = make_updater(server.url("/latest.json"));

    auto record = updater->check();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["currentVersion"], "0.8.2");
    EXPECT_EQ((*record)["version"], "0.9.0");
    EXPECT_EQ((*record)["body"], "Faster imports");
    EXPECT_EQ((*record)["date"], "2025-03-01T10:00:00Z");

    // 7 is the channel the page would listen on; it must come back in each progress event.
    const Status installed = updater->download_and_install((*record)["rid"].get<std::uint64_t>(), 7);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(downloads_empty()) << "the download is removed once installed";
  }
  EXPECT_EQ(installer->installed(), (std::vector<std::string>{package, package}));
  // The check alone does not fetch the package; that happens when the install is asked for.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/latest.json", "/pkg.deb", "/latest.json", "/pkg.deb"}));

  // Progress on the page's channel: started with the length, chunks adding up to it, finished.
  const auto progress = events->events(kDownloadProgressEvent);
  // The least possible is one started, one progress and one finished event.
  ASSERT_GE(progress.size(), 3u);
  std::uint64_t chunks = 0;
  for (const auto& event : progress) {
    EXPECT_EQ(event.payload["channel"], 7);
    if (event.payload["message"]["kind"] == "progress")
      chunks += event.payload["message"]["chunk_length"].get<std::uint64_t>();
  }
  // The list covers both passes: the first event belongs to the first pass and the last to the
  // second, and the chunks add up to twice the package.
  EXPECT_EQ(progress.front().payload["message"],
            (nlohmann::ordered_json{{"kind", "started"}, {"content_length", package.size()}}));
  EXPECT_EQ(progress.back().payload["message"], (nlohmann::ordered_json{{"kind", "finished"}}));
  EXPECT_EQ(chunks, 2 * package.size());
}

TEST_F(UpdaterTest, OffersOnlyAReleaseNewerThanTheRunningVersion) {
  const std::string signature = testing::minisign_sign(material->keys, material->package);
  // Build metadata does not make a release newer, so 0.8.2+rebuild is not offered. Numbers are
  // compared as numbers: 0.10.0 is above 0.8.2, and 0.7.10 is below it.
  const struct {
    const char* version;
    bool offered;
  } cases[] = {
      {"0.8.2", false}, {"0.8.1", false},       {"0.7.10", false}, {"0.8.2-rc.1", false}, {"0.8.2+rebuild", false},
      {"0.8.3", true},  {"0.8.3-beta.1", true}, {"0.10.0", true},  {"1.0.0", true},
  };
  // One updater makes all the checks, so each one must fetch the manifest again and not reuse an
  // earlier answer.
  auto updater = make_updater(server.url("/latest.json"));
  for (const auto& c : cases) {
    // The package is served empty and does not fit the signature, yet the offer stands: the check
    // does not look at the package.
    publish("", signature, c.version);
    auto record = updater->check();
    ASSERT_TRUE(record) << c.version << ": " << record.error();
    EXPECT_EQ(record->is_object(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*record)["version"], c.version);
    }
  }
  EXPECT_TRUE(installer->installed().empty());
}

TEST_F(UpdaterTest, RefusesAnUpdateThatFailsAnyCheckAndInstallsNothing) {
  const std::string package = testing::read_file(material->package);
  const std::string signature = testing::minisign_sign(material->keys, material->package);
  std::string tampered = package;
  // Flips a single bit in the middle and keeps the length, so the size cannot give the change
  // away.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string altered_comment = signature;
  // The searched text is 18 characters long, so the x lands at the start of the comment's words.
  // The leading line break keeps the search from matching "untrusted comment" in the first line.
  altered_comment.insert(altered_comment.find("\ntrusted comment: ") + 18, "x");
  const fs::path text_file = material->dir / "notes.txt";
  testing::write_file(text_file, "just some text\n");

  // Each case breaks one thing and names the error it must end in. The older package, the other
  // program and the text file have valid signatures by the trusted key, so they pass the signature
  // check and must be stopped by the package check.
  const struct {
    const char* name;
    std::string served;
    std::string signature;
    std::optional<std::size_t> cut_after;
    const char* error;
  } cases[] = {
      {"altered package", tampered, signature, std::nullopt, "The signature does not match the file"},
      {"signed with another key", package, testing::minisign_sign(material->other_keys, material->package),
       std::nullopt, "not with the trusted key"},
      {"signature of another file", package, testing::minisign_sign(material->keys, material->old_package),
       std::nullopt, "The signature does not match the file"},
      {"altered trusted comment", package, altered_comment, std::nullopt, "trusted comment does not match"},
      {"truncated download", package, signature, package.size() / 2, "ended early"},
      {"older package under the newer version", testing::read_file(material->old_package),
       testing::minisign_sign(material->keys, material->old_package), std::nullopt,
       "the download is quarvelline 0.7.0 for amd64, not the offered quarvelline 0.9.0 for amd64"},
      {"another program's package", testing::read_file(material->foreign_package),
       testing::minisign_sign(material->keys, material->foreign_package), std::nullopt, "otherprogram 0.9.0"},
      {"signed file that is no package", testing::read_file(text_file),
       testing::minisign_sign(material->keys, text_file), std::nullopt, "not a readable Debian package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.served, c.signature);
    // Replaces what publish has just served, this time with the cut; for the other cases cut_after
    // is empty and the answer is the same.
    server.serve("/pkg.deb", {200, c.served, c.cut_after});
    auto updater = make_updater(server.url("/latest.json"));
    // The offer itself succeeds in every case, because the manifest is sound; the refusal has to
    // come from the download step.
    const Status installed = updater->download_and_install(offered_rid(*updater), std::nullopt);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    EXPECT_TRUE(downloads_empty()) << "the refused download is removed";
  }
  // The same installer served all the cases, so this covers every one of them.
  EXPECT_TRUE(installer->installed().empty());
}

// Each endpoint fails at a different stage, from connecting through the certificate and the HTTP
// status to the manifest's content, and the message must say which.
TEST_F(UpdaterTest, ACheckFailsWithAReasonWhenTheServerIsDownUntrustedOrWrong) {
  TestHttpsServer untrusted(material->untrusted);
  TestHttpsServer other_host(material->other_host);
  const std::string down = fmt::format("https://127.0.0.1:{}/latest.json", testing::unused_port());
  server.serve("/broken.json", {200, "{\"version\": ", std::nullopt});
  server.serve("/error.json", {500, "oops", std::nullopt});
  server.serve("/no-platform.json", {200, R"({"version":"0.9.0","platforms":{"windows-x86_64":{}}})", std::nullopt});
  // The manifest comes over https but points to a plain http download; the check already refuses
  // it, before any package is asked for.
  server.serve("/plain.json", {200, manifest("0.9.0", "http://127.0.0.1/pkg.deb", "x"), std::nullopt});
  server.serve("/bad-version.json", {200, R"({"version":"v0.9","platforms":{}})", std::nullopt});
  // One byte over the limit: 2^20 + 1 = 1048577 against 1048576.
  server.serve("/huge.json", {200, std::string((1 << 20) + 1, ' '), std::nullopt});
  // Both servers offer a sound manifest, so the certificate is the only reason left to refuse
  // them.
  untrusted.serve("/latest.json", {200, manifest("0.9.0", server.url("/pkg.deb"), "x"), std::nullopt});
  other_host.serve("/latest.json", {200, manifest("0.9.0", server.url("/pkg.deb"), "x"), std::nullopt});

  const struct {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {down, "Cannot download"},
      {untrusted.url("/latest.json"), "certificate"},
      {other_host.url("/latest.json"), "host name"},
      {"http://127.0.0.1/latest.json", "Cannot download http://127.0.0.1/latest.json"},
      {server.url("/error.json"), "HTTP status 500"},
      {server.url("/missing.json"), "HTTP status 404"},
      {server.url("/broken.json"), "not a JSON object"},
      {server.url("/no-platform.json"), fmt::format("no download for {}", update_platform())},
      {server.url("/plain.json"), "has no https address"},
      {server.url("/bad-version.json"), "\"v0.9\" is not a semantic version"},
      {server.url("/huge.json"), "the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // A new updater for each endpoint, so no state from one failure reaches the next.
    auto record = make_updater(c.endpoint)->check();
    ASSERT_FALSE(record) << c.endpoint;
    EXPECT_NE(record.error().find(c.error), std::string::npos) << c.endpoint << ": " << record.error();
  }
}

// A server that never answers, sends a byte now and then, or sends steadily but never ends
// keeps neither the check nor the download open past its time limits; a check that timed out
// says so.
TEST_F(UpdaterTest, AStalledCheckOrDownloadEndsAtItsTimeLimits) {
  using namespace std::chrono_literals;
  // The limits are far apart from the delays below, so each server is stopped by the limit meant
  // for it, and the test stays short.
  const HttpsTimeouts tight{.connect = 1s, .low_speed_bytes = 100, .low_speed_time = 1s, .total = 2s};
  const testing::SilentListener silent;
  // One byte every 100 ms is about 10 bytes a second, below the 100 of low_speed_bytes; the whole
  // body would take 100 seconds.
  server.serve("/trickle.json", {200, std::string(1000, ' '), std::nullopt, 100ms});
  // Up to 1000 bytes a second is above the low speed limit, so only the total of 2 seconds can end
  // it. The body is exactly 2^20 bytes, which is still within the size limit, so it is not refused
  // for its length.
  server.serve("/endless.json", {200, std::string(1 << 20, ' '), std::nullopt, 1ms});
  for (const std::string& endpoint : {fmt::format("https://127.0.0.1:{}/latest.json", silent.port()),
                                      server.url("/trickle.json"), server.url("/endless.json")}) {
    auto record = make_updater(endpoint, tight)->check();
    ASSERT_FALSE(record) << endpoint;
    EXPECT_TRUE(record.error().starts_with(std::string(kCheckTimedOut) + ": Cannot download " + endpoint + ": "))
        << record.error();
  }

  const std::string package = testing::read_file(material->package);
  publish(package, testing::minisign_sign(material->keys, material->package));
  // Only the package is slow; the manifest still comes at once, so the tight limits leave room for
  // the offer.
  server.serve("/pkg.deb", {200, package, std::nullopt, 100ms});
  auto updater = make_updater(server.url("/latest.json"), tight);
  const Status installed = updater->download_and_install(offered_rid(*updater), std::nullopt);
  ASSERT_FALSE(installed);
  // A download that runs out of time starts with the plain message, without the kCheckTimedOut
  // prefix of a check.
  EXPECT_TRUE(installed.error().starts_with("Cannot download " + server.url("/pkg.deb") + ": ")) << installed.error();
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_TRUE(downloads_empty());
}

// Goes through invoke as the page does, with JSON arguments and a reply callback, where the other
// tests call the methods directly.
TEST_F(UpdaterTest, AnswersThePageCommandsOnceEach) {
  publish(testing::read_file(material->package), testing::minisign_sign(material->keys, material->package));
  auto updater = make_updater(server.url("/latest.json"));
  // Sends one command and blocks until its reply comes. The promise is shared with the callback,
  // so it lives as long as the callback does, whichever thread answers.
  const auto call = [&](std::string_view command, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    EXPECT_TRUE(updater->invoke(command, args, [answer](Reply reply) { answer->set_value(std::move(reply)); }));
    return answer->get_future().get();  // a second answer would throw
  };

  const Reply checked = call("plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(checked.ok) << checked.value;
  const std::uint64_t rid = checked.value["rid"].get<std::uint64_t>();
  // The channel number sits inside the onEvent object, and the events must carry it on.
  const Reply installed = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"channel", 4}}}});
  ASSERT_EQ(installed, Reply::success(nullptr)) << installed.value;
  EXPECT_EQ(installer->installed().size(), 1u);
  ASSERT_FALSE(events->events(kDownloadProgressEvent).empty());
  EXPECT_EQ(events->events(kDownloadProgressEvent).front().payload["channel"], 4);

  // An id that no check handed out is refused with advice to check first.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid + 100}}),
            Reply::rejection(fmt::format("No update {} was offered; check for updates first", rid + 100)));
  // The id is a string here; the type is checked before any offer is looked up, so the message
  // names the argument.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", "1"}}),
            Reply::rejection("invalid args `rid` for command `plugin:updater|download_and_install`: expected a "
                             "non-negative integer"));
  // onEvent may be left out, as in the calls around this one, but a bare number in place of the
  // object is an error.
  EXPECT_FALSE(call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 4}}).ok);
  installer->fail_with("The update was not installed: the administrator's permission was not given");
  // The offer outlives the successful install above: the same id reaches the installer again, and
  // its error is passed to the page word for word.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}),
            Reply::rejection("The update was not installed: the administrator's permission was not given"));
  // For a command it does not know, invoke returns false and leaves the callback uncalled.
  EXPECT_FALSE(updater->invoke("plugin:updater|download", {}, [](Reply) { ADD_FAILURE() << "answered"; }));
}

}  // namespace
}  // namespace quarvelline
