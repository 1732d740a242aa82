// The user's configuration: plain value records rooted in AppConfig, their JSON form,
// loading with fall-back to the backup, validation, atomic saving and the destination-root
// checks. Records are copied whole; every function here is safe to call from any thread on
// its own copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/path_key.h"
#include "util/result.h"

namespace quarvelline {

// Each enumeration's value is its position in the list; the JSON form is the variant name.
enum class AutoImportMode { Never, AnyCard, AllowList };
enum class ImportMode { Serial, Parallel };
enum class ChecksumAlgorithm { Blake3 };
enum class TimePriority { NewestFirst, OldestFirst, NoPreference };
enum class CopyPriority { JpegFirst, RawFirst, NoPriority };
enum class DuplicateStrategy { PreserveBoth, OverwriteIfTimeMatches, AlwaysOverwrite };
enum class TransferMode { Copy, Move };

std::string_view name(AutoImportMode value);
std::string_view name(ImportMode value);
std::string_view name(ChecksumAlgorithm value);
std::string_view name(TimePriority value);
std::string_view name(CopyPriority value);
std::string_view name(DuplicateStrategy value);
std::string_view name(TransferMode value);

struct FileFilter {
  bool jpeg = true;
  bool raw = true;
  bool sidecar = true;
  bool video = true;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct CopyToDirectory {
  std::string destination_root;  // empty: not chosen yet
  std::string path_template;
  FileFilter file_filter;
  CopyPriority copy_priority = CopyPriority::NoPriority;
  DuplicateStrategy duplicate_strategy = DuplicateStrategy::OverwriteIfTimeMatches;
  TransferMode transfer_mode = TransferMode::Copy;
  bool enabled = true;
  friend bool operator==(const CopyToDirectory&, const CopyToDirectory&) = default;
};

// Kept so older files can be read; loading turns it into auto_delete_after_verify.
struct DeleteFromSource {
  friend bool operator==(const DeleteFromSource&, const DeleteFromSource&) = default;
};

using PipelineStep = std::variant<CopyToDirectory, DeleteFromSource>;

struct PipelineConfig {
  std::vector<PipelineStep> steps;
  bool enabled = true;
  TimePriority time_priority = TimePriority::NewestFirst;
  bool auto_delete_after_verify = false;
  bool notify_on_start = true;
  bool notify_on_complete = true;
  bool notify_on_error = true;
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;

  // The pipeline read from a command argument already parsed by the command bridge
  // (repeated keys resolved, no positions in messages).
  [[nodiscard]] static Result<PipelineConfig> from_command_arg(const nlohmann::json& value);

  // Drops DeleteFromSource steps and turns Move steps into Copy; either switches
  // auto_delete_after_verify on (it is never switched off).
  static PipelineConfig migrate_legacy_steps(PipelineConfig pipeline);

  // The first problem, as "{label} step {n}: ...", "{label} destination {n}: ..." or
  // "{label}: only one Move step ...".
  [[nodiscard]] Status validate(std::string_view label) const;
};

struct GeneralConfig {
  ChecksumAlgorithm checksum_algorithm = ChecksumAlgorithm::Blake3;
  std::uint32_t log_retention_days = 30;
  std::uint32_t log_max_size_mb = 100;
  bool confirm_before_delete = true;
  bool start_on_boot = false;
  bool onboarding_completed = false;
  ImportMode import_mode = ImportMode::Serial;
  friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct Profile {
  std::string name;
  PipelineConfig config;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct AllowedCard {
  std::string volume_serial;  // "XXXX-XXXX", compared exactly
  std::string label;          // display only
  friend bool operator==(const AllowedCard&, const AllowedCard&) = default;
};

struct LoadedConfig;

struct AppConfig {
  PipelineConfig auto_import;
  PipelineConfig organize;
  GeneralConfig general;
  AutoImportMode auto_import_mode = AutoImportMode::Never;
  std::vector<AllowedCard> allowed_cards;
  std::vector<Profile> profiles;
  std::optional<std::string> auto_import_profile;
  std::optional<std::string> organize_profile;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // The built-in configuration (fails validation until a destination is chosen).
  static AppConfig built_in();

  // The pipeline of card imports and of organize runs: the first profile whose name equals
  // the selected name byte for byte, else the base pipeline.
  const PipelineConfig& import_pipeline() const;
  const PipelineConfig& organize_pipeline() const;

  // The text reader: the whole text of "config.json". Errors end in
  // " at line {line} column {column}".
  [[nodiscard]] static Result<AppConfig> from_text(std::string_view text);
  // The value reader for the "newConfig" argument of "save_config".
  [[nodiscard]] static Result<AppConfig> from_command_arg(const nlohmann::json& value);
  // The file form: two-space indentation, no final line feed.
  std::string to_pretty_json() const;
  // The compact form of the "get_config" reply: no white space.
  std::string to_json() const;

  // Reads one file. A missing file (or folder) gives the built-in configuration.
  [[nodiscard]] static Result<AppConfig> load_file(const std::filesystem::path& path);
  // Reads "config.json", falling back to its backup. Never writes.
  [[nodiscard]] static Result<LoadedConfig> load_with_backup(const std::filesystem::path& path);

  // The first problem, as the page shows it to the user.
  [[nodiscard]] Status validate() const;
  // Validates, then writes the file atomically and refreshes its backup.
  [[nodiscard]] Status save(const std::filesystem::path& path) const;
  // The same without validating: for a change that validation does not look at.
  [[nodiscard]] Status store(const std::filesystem::path& path) const;

  // Every distinct destination root of every pipeline, disabled ones included, in
  // first-seen order.
  std::vector<std::filesystem::path> destination_roots() const;
};

struct LoadedConfig {
  AppConfig config;
  bool from_backup = false;
  friend bool operator==(const LoadedConfig&, const LoadedConfig&) = default;
};

// One-line debug texts for the run's log: `Type { field: value, ... }`.
std::string debug_text(const FileFilter& filter);
std::string debug_text(const PipelineStep& step);
std::string debug_text(const PipelineConfig& pipeline);

// "config.json" -> "config.json.bak" in the same folder.
std::filesystem::path config_backup_path(const std::filesystem::path& path);

// Success or "Unclosed '{' at position {p}" / "Unknown template variables: ..." /
// "Path template cannot be empty".
[[nodiscard]] Status validate_path_template(std::string_view path_template);

// Writes `bytes` to `target` through a temporary sibling ".{name}.tmp-{pid}" (see
// platform::replace_file): full write, fsync, rename over the target, fsync of the folder;
// the temporary file is removed after a failure. `label` names the file in messages.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                           std::string_view label);

// Removes the temporary siblings (of the file and of its backup) that saves of processes
// that have ended left behind.
void remove_stale_config_temporaries(const std::filesystem::path& path);

// Appends the roots of `steps` that are not blank and not in `seen` (by components).
void push_destination_roots(const std::vector<PipelineStep>& steps, std::vector<std::filesystem::path>& roots,
                            std::set<PathKey>& seen);

// The canonical path when it resolves, else the absolute path rebuilt as text
// ("." dropped, ".." removing the preceding name). Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Refuses an organize source that is, lies inside or contains an enabled destination of
// `pipeline`, with a two-line message.
[[nodiscard]] Status check_organize_source(const PipelineConfig& pipeline, const std::filesystem::path& source);
// The same test for a card's mount point, with the message in a card's words.
[[nodiscard]] Status check_card_source(const PipelineConfig& pipeline, const std::filesystem::path& card);

// Why a destination folder, as written, cannot take copies: "the folder must be a full path,
// starting with /: {root}" (a relative name, an unexpanded "~") or "the root folder / cannot
// be a destination; choose a folder inside it". None for a usable or a blank text.
std::optional<std::string> destination_root_problem(std::string_view root);

// `root` with a leading "~" (alone or before "/") replaced by `home`; anything else as it is.
std::string expand_home_folder(std::string_view root, std::string_view home);

}  // namespace quarvelline
