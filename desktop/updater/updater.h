// Updater is the shell's self-updater, behind the page's "plugin:updater|check" and
// "plugin:updater|download_and_install". A check asks the one update-manifest address for
// the latest release and offers it when it is newer than the running version. Installing an
// offer downloads its package to a private temporary folder, with progress events on the
// page's channel; checks the package's minisign signature against the built-in public key,
// then that it is this program's package of the offered version for this machine; and only
// then hands it to the installer. Anything else leaves the system as it was.
//
// invoke() is called on the main thread and returns at once: the work runs on the updater's
// own threads, and each call is answered exactly once through its Responder. The destructor
// stops transfers and waits for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/import_task.h"
#include "desktop/updater/https_client.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/release_version.h"
#include "util/result.h"

namespace quarvelline {

class PackageInstaller;
class UiSink;

// The event that carries download progress: {"channel": c, "message": m}, m one of
// {"kind":"started","content_length":n|null}, {"kind":"progress","chunk_length":n},
// {"kind":"finished"}.
inline constexpr std::string_view kDownloadProgressEvent = "updater-download-progress";

// The key of this machine's download in the manifest's "platforms" ("linux-x86_64").
std::string_view update_platform();
// The Debian architecture of this machine ("amd64").
std::string_view debian_architecture();

// A release the manifest offers for this platform.
struct UpdateOffer {
  std::string version;  // the manifest's text
  ReleaseVersion release;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  MinisignSignature signature;
};

// Reads the manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
// "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig
// file>"}}}. "notes" and "pub_date" may be missing or null; other keys are ignored.
[[nodiscard]] Result<UpdateOffer> parse_update_manifest(std::string_view text, std::string_view platform);

// The start of a check's failure when a time limit ended it; the page's banner says so.
inline constexpr std::string_view kCheckTimedOut = "The update check timed out";

// The limits of the two transfers. The manifest is small: a minute is plenty. The package is
// larger and may come over a slow line, but not at a trickle.
inline constexpr HttpsTimeouts kCheckTimeouts{.connect = std::chrono::seconds(15),
                                              .low_speed_bytes = 1024,
                                              .low_speed_time = std::chrono::seconds(15),
                                              .total = std::chrono::seconds(60)};
inline constexpr HttpsTimeouts kDownloadTimeouts{.connect = std::chrono::seconds(30),
                                                 .low_speed_bytes = 1024,
                                                 .low_speed_time = std::chrono::seconds(60),
                                                 .total = std::chrono::minutes(30)};

struct UpdaterConfig {
  std::string endpoint;  // the manifest's https address
  std::string pubkey;    // base64 of the minisign public-key file
  std::string current_version;
  std::string platform{update_platform()};
  std::string package_name = "quarvelline";
  std::string architecture;               // empty: this machine's Debian architecture
  std::filesystem::path download_parent;  // empty: the system's temporary folder
  HttpsClientOptions https;
  HttpsTimeouts check_timeouts = kCheckTimeouts;
  HttpsTimeouts download_timeouts = kDownloadTimeouts;
};

// The settings the application context names: its endpoint, public key and version.
UpdaterConfig updater_config(const AppContext& context);

class Updater {
 public:
  Updater(UpdaterConfig config, std::shared_ptr<PackageInstaller> installer, std::shared_ptr<UiSink> events);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // False for a command that is not the updater's; otherwise the call is answered later.
  bool invoke(std::string_view command, const nlohmann::json& args, Responder respond);

  // The work behind the commands, on the calling thread.
  // The update record ({"rid", "currentVersion", "version", "date", "body"}) of a newer
  // release, or null. A check that a time limit ended fails with kCheckTimedOut, ": " and
  // the transfer's error.
  [[nodiscard]] Result<nlohmann::ordered_json> check();
  // Installs the offer `rid` of an earlier check; progress goes to `channel` when given.
  [[nodiscard]] Status download_and_install(std::uint64_t rid, std::optional<std::uint64_t> channel);

 private:
  Status install_offer(const UpdateOffer& offer, std::optional<std::uint64_t> channel);
  void emit_progress(std::uint64_t channel, nlohmann::ordered_json message);

  const UpdaterConfig config_;  // Constant after construction
  const std::shared_ptr<PackageInstaller> installer_;
  const std::shared_ptr<UiSink> events_;
  std::stop_source stop_;

  std::mutex mutex_;
  // Guarded by mutex_:
  std::map<std::uint64_t, UpdateOffer> offers_;  // by resource id
  std::uint64_t next_rid_ = 1;
  bool installing_ = false;

  TaskRunner tasks_;  // declared last: joined before the state above goes
};

}  // namespace quarvelline
