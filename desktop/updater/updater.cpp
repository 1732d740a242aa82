/*
 * Answers the page's check and install commands, running valid ones on tasks. check() fetches and
 * parses the manifest and, for a newer release, stores the offer in offers_ under a fresh rid;
 * download_and_install() later looks that rid up, so a check has to come first. install_offer()
 * then goes strictly in order: key, folder, download, signature, package fields, installer. The
 * first failing step returns, and the folder, once made, is removed on the way out. mutex_ guards
 * the offers, the rid counter and the installing flag, and is not held during transfers or the
 * install.
 */
#include "desktop/updater/updater.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "desktop/updater/debian_package.h"
#include "import_manager/ui_sink.h"
#include "platform/file.h"
#include "util/log.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::updater";
constexpr std::string_view kCheckCommand = "plugin:updater|check";
constexpr std::string_view kInstallCommand = "plugin:updater|download_and_install";
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// Far above any release of the program; keeps a misbehaving server from filling the disk.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A private folder for one download, removed with everything in it when this goes.
class DownloadFolder {
 public:
  static Result<DownloadFolder> create(const std::filesystem::path& parent) {
    auto made = platform::make_unique_directory(parent, "quarvelline-update-");
    if (!made) {
      return fail(fmt::format("Cannot create a folder for the download in {}: {}", parent.string(),
                              platform::error_text(made.error())));
    }
    return DownloadFolder(std::move(*made));
  }
  // Clears the source so that one object at a time owns the folder: `create` returns through a
  // Result, and a moved-from object that still held the path would delete the folder on its way
  // out.
  DownloadFolder(DownloadFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadFolder& operator=(DownloadFolder&&) = delete;
  ~DownloadFolder() {
    if (!path_.empty()) platform::remove_tree(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DownloadFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key, null and a value of another type all read as absent, so a manifest with
  // "version": 2 counts as naming no version.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer from 0 to 2^64-1, whether parsed from the page's text or built in code.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer() holds for unsigned values as well: 2^63 read
  // as int64_t would turn negative and be refused. Fractions such as 1.0 and numbers in quotes
  // give nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string invalid_argument(std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, kInstallCommand, expected);
}

}  // namespace

// This machine's names: its key in the manifest, and its Debian architecture.
#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux-x86_64", kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64", kArchitecture = "arm64";
#else
#error "Name this machine's platform in the update manifest and its Debian architecture"
#endif

std::string_view update_platform() { return kPlatform; }
std::string_view debian_architecture() { return kArchitecture; }

Result<UpdateOffer> parse_update_manifest(std::string_view text, std::string_view platform) {
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fail("the update manifest is not a JSON object");
  UpdateOffer offer;
  const auto version = optional_text(manifest, "version");
  if (!version) return fail("the update manifest names no version");
  auto release = parse_release_version(*version);
  if (!release) return fail(fmt::format("the update manifest's version \"{}\" is not a semantic version", *version));
  offer.version = *version;
  offer.release = std::move(*release);
  offer.notes = optional_text(manifest, "notes");
  offer.pub_date = optional_text(manifest, "pub_date");

  const auto platforms = manifest.find("platforms");
  // Looked up only when "platforms" is an object. Otherwise the manifest's end() stands in, and
  // the tests below stop before comparing it with an iterator of another container.
  const auto download =
      platforms != manifest.end() && platforms->is_object() ? platforms->find(platform) : manifest.end();
  if (platforms == manifest.end() || !platforms->is_object() || download == platforms->end() ||
      !download->is_object()) {
    return fail(fmt::format("the update manifest has no download for {}", platform));
  }
  const auto url = optional_text(*download, "url");
  if (!url || !url->starts_with("https://")) {
    return fail(fmt::format("the update manifest's download for {} has no https address", platform));
  }
  offer.url = *url;
  const auto signature_base64 = optional_text(*download, "signature");
  if (!signature_base64) return fail(fmt::format("the update manifest's download for {} has no signature", platform));
  auto signature_file = minisign_file_from_base64(*signature_base64);
  if (!signature_file) return fail(fmt::format("the update manifest's signature is {}", signature_file.error()));
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return fail(fmt::format("the update manifest's signature is unreadable: {}", signature.error()));
  offer.signature = std::move(*signature);
  return offer;
}

UpdaterConfig updater_config(const AppContext& context) {
  UpdaterConfig config;
  // Only the first endpoint is used; there is no fallback to later ones, and an empty list leaves
  // the address empty.
  config.endpoint = context.config.updater.endpoints.empty() ? std::string() : context.config.updater.endpoints.front();
  config.pubkey = context.config.updater.pubkey;
  config.current_version = context.config.version;
  config.package_name = context.package_info.package_name;
  config.https.user_agent = fmt::format("{}/{}", context.config.product_name, context.config.version);
  return config;
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<PackageInstaller> installer, std::shared_ptr<UiSink> events)
    : config_(std::move(config)), installer_(std::move(installer)), events_(std::move(events)) {}

// Stop is requested before the join, so that a running transfer can end early instead of holding
// up the join until its time limit. The tasks capture `this`, so none may outlive this body.
Updater::~Updater() {
  stop_.request_stop();
  tasks_.join_all();
}

// False comes back without `respond` being called. Malformed install arguments are rejected at
// once on the calling thread; other calls are answered from a task, after the work has ended.
bool Updater::invoke(std::string_view command, const nlohmann::json& args, Responder respond) {
  if (command == kCheckCommand) {
    tasks_.spawn([this, respond = std::move(respond)] {
      Result<nlohmann::ordered_json> found = check();
      respond(found ? Reply::success(std::move(*found)) : Reply::rejection(found.error()));
    });
    return true;
  }
  if (command != kInstallCommand) return false;

  const auto rid_arg = args.is_object() ? args.find("rid") : args.end();
  const auto rid = rid_arg != args.end() ? unsigned_integer(*rid_arg) : std::nullopt;
  if (!rid) {
    respond(Reply::rejection(invalid_argument("rid", "a non-negative integer")));
    return true;
  }
  std::optional<std::uint64_t> channel;
  // A missing or null "onEvent" means an install without progress events. Any other value has to
  // be an object with a valid "channel", or the call is rejected and nothing is downloaded.
  if (const auto on_event = args.is_object() ? args.find("onEvent") : args.end();
      on_event != args.end() && !on_event->is_null()) {
    const auto id = on_event->is_object() ? on_event->find("channel") : on_event->end();
    channel = id != on_event->end() ? unsigned_integer(*id) : std::nullopt;
    if (!channel) {
      respond(Reply::rejection(invalid_argument("onEvent", "a channel: {\"channel\": a non-negative integer}")));
      return true;
    }
  }
  tasks_.spawn([this, id = *rid, channel, respond = std::move(respond)] {
    const Status installed = download_and_install(id, channel);
    respond(installed ? Reply::success(nullptr) : Reply::rejection(installed.error()));
  });
  return true;
}

Result<nlohmann::ordered_json> Updater::check() {
  const auto current = parse_release_version(config_.current_version);
  if (!current)
    return fail(fmt::format("The running version \"{}\" is not a semantic version", config_.current_version));
  HttpsClient client(config_.https);
  auto text = client.get(config_.endpoint, kMaxManifestBytes, config_.check_timeouts, stop_.get_token());
  if (!text && text.error().timed_out) return fail(fmt::format("{}: {}", kCheckTimedOut, text.error().message));
  if (!text) return fail(text.error().message);
  auto offer = parse_update_manifest(*text, config_.platform);
  if (!offer) return fail(fmt::format("Cannot read the update manifest from {}: {}", config_.endpoint, offer.error()));
  // Equal precedence is no update either: running 1.4.0, a manifest with 1.4.0+linux gives null,
  // while a running 1.5.0-beta.1 is offered 1.5.0.
  if (compare_precedence(offer->release, *current) <= 0) return nlohmann::ordered_json(nullptr);

  nlohmann::ordered_json record;
  // Taken only after the transfer, so a slow check does not keep an install from starting. Two
  // checks that find the same release get different rids.
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  record["rid"] = rid;
  record["currentVersion"] = config_.current_version;
  record["version"] = offer->version;
  record["date"] = offer->pub_date ? nlohmann::ordered_json(*offer->pub_date) : nullptr;
  record["body"] = offer->notes ? nlohmann::ordered_json(*offer->notes) : nullptr;
  // The record above copied what it needs, since the offer is moved away here. Offers are not
  // erased, so a failed install can be tried again under the same rid.
  offers_.emplace(rid, std::move(*offer));
  return record;
}

Status Updater::download_and_install(std::uint64_t rid, std::optional<std::uint64_t> channel) {
  UpdateOffer offer;
  {
    std::lock_guard lock(mutex_);
    const auto it = offers_.find(rid);
    if (it == offers_.end()) return fail(fmt::format("No update {} was offered; check for updates first", rid));
    // One install at a time: a second call fails at once and is not queued. The offer is copied
    // out below so that the install can run without the lock.
    if (installing_) return fail("An update is already being installed");
    installing_ = true;
    offer = it->second;
  }
  Status installed = install_offer(offer, channel);
  std::lock_guard lock(mutex_);
  installing_ = false;
  return installed;
}

Status Updater::install_offer(const UpdateOffer& offer, std::optional<std::uint64_t> channel) {
  // The key is decoded before anything is fetched, so a bad one fails without a download.
  auto key_file = minisign_file_from_base64(config_.pubkey);
  if (!key_file) return fail(fmt::format("The program's update key is {}", key_file.error()));
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return fail(fmt::format("The program's update key is unusable: {}", key.error()));

  const std::filesystem::path parent =
      config_.download_parent.empty() ? platform::temporary_directory() : config_.download_parent;
  auto folder = DownloadFolder::create(parent);
  if (!folder) return fail(folder.error());
  const std::string architecture =
      config_.architecture.empty() ? std::string(debian_architecture()) : config_.architecture;
  const std::filesystem::path package =
      folder->path() / fmt::format("{}_{}_{}.deb", config_.package_name, offer.version, architecture);

  // Progress goes out at most every kProgressInterval, the chunks in between added up.
  std::uint64_t pending = 0;
  auto last_sent = std::chrono::steady_clock::now();
  const auto flush = [&] {
    if (pending == 0 || !channel) return;
    emit_progress(*channel, {{"kind", "progress"}, {"chunk_length", pending}});
    pending = 0;
    last_sent = std::chrono::steady_clock::now();
  };
  DownloadObserver observer;
  observer.started = [&](std::optional<std::uint64_t> length) {
    if (!channel) return;
    emit_progress(*channel,
                  {{"kind", "started"}, {"content_length", length ? nlohmann::ordered_json(*length) : nullptr}});
  };
  // Chunks of 16384 bytes arriving 40, 80 and 120 ms after the start make a single event with
  // chunk_length 49152. Without a channel, flush sends nothing.
  observer.chunk = [&](std::size_t length) {
    pending += length;
    if (std::chrono::steady_clock::now() - last_sent >= kProgressInterval) flush();
  };

  log::info(kLogTarget, "Downloading update", {{"version", offer.version}, {"url", offer.url}});
  HttpsClient client(config_.https);
  if (auto done =
          client.download(offer.url, package, kMaxPackageBytes, config_.download_timeouts, observer, stop_.get_token());
      !done) {
    return fail(done.error().message);
  }
  // The last chunks may have come within the interval; sending them now makes the progress lengths
  // add up to the bytes reported before "finished" goes out.
  flush();
  if (channel) emit_progress(*channel, {{"kind", "finished"}});

  // Checked before the package is parsed or installed, so the steps below work only on bytes that
  // the key signed.
  if (Status verified = verify_minisign(*key, offer.signature, package); !verified) {
    log::warn(kLogTarget, "Refused an update whose signature does not verify", {{"error", verified.error()}});
    return fail(fmt::format("The update was refused and nothing was installed: {}", verified.error()));
  }
  // A valid signature shows only that the key signed these bytes, not which release they are: a
  // signed 1.4.0 package listed as 1.5.0 passes the step above and is stopped here.
  auto fields = read_debian_package_fields(package);
  if (!fields) return fail(fields.error());
  // The package's version field has Debian's form, so an offer of 1.5.0-beta.2 is compared as
  // 1.5.0~beta.2.
  const DebianPackageFields expected{config_.package_name, debian_version_text(offer.version), architecture};
  if (*fields != expected) {
    return fail(
        fmt::format("The update was refused and nothing was installed: the download is {} {} for {}, "
                    "not the offered {} {} for {}",
                    fields->package, fields->version, fields->architecture, expected.package, expected.version,
                    expected.architecture));
  }
  if (Status done = installer_->install(package); !done) return fail(done.error());
  log::info(kLogTarget, "Update installed", {{"version", offer.version}});
  return {};
}

// The result of emit is discarded, so an event it reports as failed does not fail the install.
void Updater::emit_progress(std::uint64_t channel, nlohmann::ordered_json message) {
  (void)events_->emit(kDownloadProgressEvent, {{"channel", channel}, {"message", std::move(message)}});
}

}  // namespace quarvelline
