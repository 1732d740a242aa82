#include "pipeline/cleanup/cleanup.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pipeline/copier/file_hash.h"
#include "pipeline/directory_chain.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kTarget = "quarvelline::pipeline::cleanup";
constexpr std::string_view kSourceRemoved = "Source device removed during transfer";

struct Member {
  std::filesystem::path path;
  bool verified = true;                    // cleared by any unverified record of this path
  std::vector<const CopyRecord*> records;  // every copy of this source
};

// Where a shot stands. A shot is chosen to go, or stays; a chosen shot can still stay until
// its files are deleted, and ends failed when one of its deletions fails.
enum class Fate { ToGo, Stays, Failed };

struct Group {
  std::vector<Member> members;  // in the order of their first record
  std::unordered_map<PathKey, std::size_t, PathKeyHash> member_index;
  std::vector<std::filesystem::path> destination_dirs;  // where this group's copies live
  std::uint64_t bytes = 0;                              // its members' sizes when it was chosen
  Fate fate = Fate::ToGo;
};

// Files sharing an upper-cased stem form one shot, whatever their folder.
std::string group_key(const std::filesystem::path& source) { return text::to_upper(path_to_string(source.stem())); }

std::vector<Group> group_records(const std::vector<CopyRecord>& records) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  for (const auto& record : records) {
    auto [it, inserted] = group_index.try_emplace(group_key(record.source), groups.size());
    if (inserted) groups.emplace_back();
    Group& group = groups[it->second];
    auto [member, added] = group.member_index.try_emplace(PathKey(record.source), group.members.size());
    if (added) group.members.push_back(Member{record.source, record.verified, {}});
    Member& source = group.members[member->second];
    if (!record.verified) source.verified = false;
    source.records.push_back(&record);
    group.destination_dirs.push_back(record.destination.path().parent_path());
  }
  return groups;
}

bool all_verified(const Group& group) {
  for (const auto& member : group.members) {
    if (!member.verified) return false;
  }
  return true;
}

bool all_within_root(const Group& group, const std::filesystem::path& root) {
  for (const auto& member : group.members) {
    if (!is_within_root(member.path, root)) return false;
  }
  return true;
}

// A record whose copy is its own source (the same path, or the same file reached another
// way: a link, a bind mount): deleting the source would delete the only copy.
const CopyRecord* find_copy_that_is_its_source(const Group& group) {
  for (const auto& member : group.members) {
    for (const CopyRecord* record : member.records) {
      if (paths_equal(record->source, record->destination)) return record;
      const auto source = platform::stat(record->source);
      const auto copy = platform::stat(record->destination);
      if (source && copy && source->device == copy->device && source->inode == copy->inode) return record;
    }
  }
  return nullptr;
}

// What a file's identity now says about it against the identity it had when it was proven.
enum class Proof {
  Holds,         // the file is the one proven
  Broken,        // it was replaced, cut, grown or given another time
  NeedsReading,  // its identity cannot tell: only its content can
};

// The same device, size, modification time and, where it was known, change time: a rewrite
// that puts the modification time back still moves the change time wherever the file
// system keeps one. Where the file system's metadata proves a file's content, also the same
// inode; where it does not (FAT, exFAT, NTFS, FUSE), or the change time was not known, only
// reading the file proves it.
Proof identity_proof(const std::filesystem::path& path, const platform::FileStat& now, const FileIdentity& then) {
  if (now.device != then.device || now.size != then.size || now.modified != then.modified) return Proof::Broken;
  if (then.changed && *then.changed != now.changed) return Proof::Broken;
  if (!platform::metadata_proves_identity(path)) return Proof::NeedsReading;
  if (now.inode != then.inode) return Proof::Broken;
  return then.changed ? Proof::Holds : Proof::NeedsReading;
}

// How thoroughly a shot is looked at again.
enum class Look {
  Glance,  // metadata only, for the figures written before the first deletion: what the
           // metadata cannot tell passes
  Full,    // right before the shot goes: what the metadata cannot prove is read
};

// Reads files of one look again to compare their content with the hashes the run recorded;
// a file named by several records of the look is read once.
class ContentCheck {
 public:
  enum class From { Cache, Device };

  // Nothing when the file holds `hash`, else why not.
  std::optional<std::string> differs(const std::filesystem::path& path, const std::string& hash, From from) {
    auto [it, first] = read_.try_emplace(PathKey(path));
    if (first) {
      const auto read = from == From::Device ? hash_from_device(path) : hash_file_as_read(path);
      it->second = read ? tl::expected<std::string, std::string>(read->hash) : tl::unexpected(read.error().message);
    }
    if (!it->second) return "could not be read again (" + it->second.error() + ")";
    if (*it->second != hash) return std::string("changed since it was verified");
    return std::nullopt;
  }

 private:
  std::unordered_map<PathKey, tl::expected<std::string, std::string>, PathKeyHash> read_;
};

// Why a copy is no longer the file that was proven, or nothing while it is.
std::optional<std::string> copy_changed(const CopyRecord& record, Look look, ContentCheck& content) {
  if (!record.copy_proven_as) return std::string("was never proven");
  const auto copy = platform::stat(record.destination);
  if (!copy && copy.error() == std::errc::no_such_file_or_directory) {
    return fmt::format("is gone ({})", platform::error_text(copy.error()));
  }
  if (!copy) return fmt::format("could not be looked at again ({})", platform::error_text(copy.error()));
  if (copy->kind != platform::FileKind::Regular) return std::string("is no longer a regular file");
  if (copy->size != record.size_bytes) return std::string("changed since it was verified");
  switch (identity_proof(record.destination, *copy, *record.copy_proven_as)) {
    case Proof::Holds: return std::nullopt;
    case Proof::Broken: return std::string("changed since it was verified");
    case Proof::NeedsReading:
      if (look == Look::Glance) return std::nullopt;
      return content.differs(record.destination, record.hash, ContentCheck::From::Device);
  }
  return std::string("changed since it was verified");
}

// Why a source is no longer the file that was read, or nothing while it is. A source
// already gone is counted as deleted when its turn comes.
std::optional<std::string> source_changed(const Member& member, Look look, ContentCheck& content) {
  constexpr std::string_view kChanged = "Source changed since it was copied; it is kept";
  const auto source = platform::stat(member.path);
  if (!source && source.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!source) {
    return fmt::format("Source could not be looked at again ({}); it is kept", platform::error_text(source.error()));
  }
  for (const CopyRecord* record : member.records) {
    if (!record->source_read_as) return std::string(kChanged);
    switch (identity_proof(member.path, *source, *record->source_read_as)) {
      case Proof::Holds: continue;
      case Proof::Broken: return std::string(kChanged);
      case Proof::NeedsReading:
        if (look == Look::Glance) continue;
        if (content.differs(member.path, record->hash, ContentCheck::From::Cache)) return std::string(kChanged);
    }
  }
  return std::nullopt;
}

// Why a shot's sources may not go now, one entry for each copy or source that is no longer
// what the run proved and read; empty while every one of them still is. Nothing is taken
// from an earlier look.
std::vector<PipelineErrorEntry> changed_since_proven(const Group& group, Look look) {
  ContentCheck content;
  std::vector<PipelineErrorEntry> problems;
  for (const auto& member : group.members) {
    const std::string source_text = path_to_string(member.path);
    for (const CopyRecord* record : member.records) {
      if (auto why = copy_changed(*record, look, content)) {
        problems.push_back(
            {source_text, fmt::format("Copy {} {}; the source is kept", path_to_string(record->destination), *why)});
      }
    }
    if (auto why = source_changed(member, look, content)) problems.push_back({source_text, std::move(*why)});
  }
  return problems;
}

// One cleanup: the shots, what has become of each, and the report.
class Cleanup {
 public:
  Cleanup(const std::vector<CopyRecord>& records, const std::filesystem::path& source_root, const CleanupGuards& guards)
      : source_root_(source_root), guards_(guards), groups_(group_records(records)) {
    if (auto root = platform::stat(source_root)) root_device_ = root->device;
  }

  CleanupReport run(const ConfirmDeleteCallback& confirm);

 private:
  void choose_shots();
  void make_copies_durable();
  bool ask(const ConfirmDeleteCallback& confirm);
  void glance();
  void delete_shot_by_shot();
  bool must_stop();
  void delete_shot(Group& group);
  bool delete_file(const std::filesystem::path& path);
  void keep(Group& group, std::vector<PipelineErrorEntry> why = {});
  void keep_changed(Group& group, std::vector<PipelineErrorEntry> problems);
  void keep_from(std::size_t first);
  std::uint64_t files_to_go() const;

  const std::filesystem::path& source_root_;
  const CleanupGuards& guards_;
  // The card's device when the cleanup began; unknown counts as gone, so a missing file is
  // never counted as deleted on a guess.
  std::optional<std::uint64_t> root_device_;
  std::vector<Group> groups_;
  CleanupReport report_;
};

// Choose the shots that may go, make their copies durable, ask once; then, with the figures
// of a glance at every shot recorded, shot by shot: look again, delete.
CleanupReport Cleanup::run(const ConfirmDeleteCallback& confirm) {
  choose_shots();
  make_copies_durable();
  if (files_to_go() == 0 || !ask(confirm)) return std::move(report_);
  if (must_stop()) {
    keep_from(0);
    return std::move(report_);
  }
  glance();
  if (files_to_go() == 0) return std::move(report_);
  if (guards_.before_deleting && !guards_.before_deleting(report_, files_to_go())) {
    keep_from(0);
    return std::move(report_);
  }
  delete_shot_by_shot();
  for (const auto& group : groups_) {
    if (group.fate == Fate::ToGo) ++report_.groups_deleted;
  }
  return std::move(report_);
}

// A shot may go when every copy of every member is verified, every member lies on the card
// and no copy is its own source.
void Cleanup::choose_shots() {
  for (auto& group : groups_) {
    const auto member_count = group.members.size();
    if (!all_verified(group)) {
      log::debug(kTarget, "Skipping cleanup of group \xE2\x80\x94 not all copies verified", {{"files", member_count}});
      keep(group);
      continue;
    }
    if (!all_within_root(group, source_root_)) {
      const std::string root_text = path_to_string(source_root_);
      log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 paths outside source root",
                {{"source_root", root_text}});
      std::vector<PipelineErrorEntry> outside;
      for (const auto& member : group.members) {
        outside.push_back({path_to_string(member.path), "Source path is outside mount point " + root_text});
      }
      keep(group, std::move(outside));
      continue;
    }
    if (const CopyRecord* own_copy = find_copy_that_is_its_source(group)) {
      log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 a copy is its own source",
                {{"path", path_to_string(own_copy->source)}});
      keep(group,
           {{path_to_string(own_copy->source), fmt::format("Copy {} is the source file itself; the source is kept",
                                                           path_to_string(own_copy->destination))}});
      continue;
    }
    // An unreadable size counts as 0 in the total asked about; the file still goes.
    for (const auto& member : group.members) {
      if (auto file = platform::stat(member.path)) group.bytes += file->size;
    }
  }
}

// Copies are renamed into place; the renames must be durable before the only other copy
// goes. Shots whose copies lie in a directory that cannot be flushed stay. The chains are
// walked here rather than with sync_directory_chain: a directory shared by many copies is
// flushed once, and every directory that fails is reported.
void Cleanup::make_copies_durable() {
  std::unordered_map<PathKey, bool, PathKeyHash> flushed;  // directory -> flush succeeded
  auto flush = [&](const std::filesystem::path& dir) {
    auto [it, first] = flushed.try_emplace(PathKey(dir), true);
    if (!first) return it->second;
    if (auto synced = platform::sync_directory(dir); !synced) {
      it->second = false;
      const std::string error = platform::error_text(synced.error());
      log::error(kTarget, "Failed to flush destination directory", {{"path", path_to_string(dir)}, {"error", error}});
      report_.errors.push_back({path_to_string(dir), "Failed to flush destination directory: " + error});
    }
    return it->second;
  };
  std::unordered_map<PathKey, bool, PathKeyHash> chain_durable;  // copy directory -> whole chain flushed
  const auto durable = [&](const std::filesystem::path& dir) {
    auto [it, first] = chain_durable.try_emplace(PathKey(dir), true);
    if (first) {
      for (const auto& each : directory_chain(dir)) {
        if (!flush(each)) it->second = false;
      }
    }
    return it->second;
  };
  for (auto& group : groups_) {
    if (group.fate != Fate::ToGo) continue;
    bool all_durable = true;
    for (const auto& dir : group.destination_dirs) {
      if (!durable(dir)) all_durable = false;
    }
    if (!all_durable) keep(group);
  }
}

// One question for every file still to go; a refusal keeps them all.
bool Cleanup::ask(const ConfirmDeleteCallback& confirm) {
  std::uint64_t bytes = 0;
  for (const auto& group : groups_) {
    if (group.fate == Fate::ToGo) bytes += group.bytes;
  }
  if (confirm(files_to_go(), bytes)) return true;
  keep_from(0);
  return false;
}

// Whatever happened while the user was asked and its metadata shows keeps its shot before
// the figures are written; the full look of each shot comes right before it goes.
void Cleanup::glance() {
  for (auto& group : groups_) {
    if (group.fate != Fate::ToGo) continue;
    if (auto problems = changed_since_proven(group, Look::Glance); !problems.empty()) {
      keep_changed(group, std::move(problems));
    }
  }
}

// Each shot is looked at right before its files go, so a change made while other shots were
// read or deleted is seen; the deletion stops between shots once it must.
void Cleanup::delete_shot_by_shot() {
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    if (group.fate != Fate::ToGo) continue;
    if (must_stop()) return keep_from(g);
    if (auto problems = changed_since_proven(group, Look::Full); !problems.empty()) {
      keep_changed(group, std::move(problems));
      continue;
    }
    delete_shot(group);
  }
}

// True when no further shot may go: the import was cancelled, the card was pulled, or
// another card (or the empty mount point) is in its place. The last two are errors.
bool Cleanup::must_stop() {
  const std::string root_text = path_to_string(source_root_);
  if (guards_.cancel != nullptr && guards_.cancel->load()) {
    log::info(kTarget, "Cleanup stopped \xE2\x80\x94 the import was cancelled");
    return true;
  }
  const auto removed = [&] {
    log::warn(kTarget, "Cleanup stopped \xE2\x80\x94 the card was removed", {{"source_root", root_text}});
    report_.errors.push_back({root_text, std::string(kSourceRemoved)});
    return true;
  };
  const auto root = platform::stat(source_root_);
  if (!root || !root_device_ || !platform::list_directory(source_root_)) return removed();
  if (auto changed = guards_.card_changed ? guards_.card_changed() : std::nullopt) {
    log::warn(kTarget, "Cleanup stopped \xE2\x80\x94 the card changed since it was read", {{"reason", *changed}});
    *changed += report_.files_deleted == 0 ? "; no file is deleted" : "; no further file is deleted";
    report_.errors.push_back({root_text, std::move(*changed)});
    return true;
  }
  return root->device != *root_device_ && removed();
}

void Cleanup::delete_shot(Group& group) {
  for (const auto& member : group.members) {
    if (!delete_file(member.path)) group.fate = Fate::Failed;
  }
}

// Deletes one card file; false, with its error reported, when it is still there or the
// card went away with it.
bool Cleanup::delete_file(const std::filesystem::path& path) {
  const std::string path_text = path_to_string(path);
  log::debug(kTarget, "Deleting verified source file", {{"path", path_text}});
  auto removed = platform::remove_file(path);
  if (removed) {
    log::debug(kTarget, "Deleted source file", {{"path", path_text}});
    ++report_.files_deleted;
    return true;
  }
  const bool missing = removed.error().value() == ENOENT;
  if (missing && !platform::source_root_gone(source_root_, root_device_)) {
    log::debug(kTarget, "Source file already deleted", {{"path", path_text}});
    ++report_.files_deleted;
    return true;
  }
  // A file missing because the card itself went away was not deleted by us: saying so
  // would tell the user a file is gone from a card that may still hold it.
  const std::string error = missing ? std::string(kSourceRemoved) : platform::error_text(removed.error());
  log::error(kTarget, "Failed to delete source file", {{"path", path_text}, {"error", error}});
  report_.errors.push_back({path_text, error});
  return false;
}

// The one way a shot stays on the card: counted as skipped, with why when there is a why.
void Cleanup::keep(Group& group, std::vector<PipelineErrorEntry> why) {
  group.fate = Fate::Stays;
  ++report_.groups_skipped;
  report_.files_skipped += group.members.size();
  for (auto& entry : why) report_.errors.push_back(std::move(entry));
}

void Cleanup::keep_changed(Group& group, std::vector<PipelineErrorEntry> problems) {
  log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 copies or sources changed since verification",
            {{"files", std::to_string(group.members.size())}});
  keep(group, std::move(problems));
}

void Cleanup::keep_from(std::size_t first) {
  for (std::size_t g = first; g < groups_.size(); ++g) {
    if (groups_[g].fate == Fate::ToGo) keep(groups_[g]);
  }
}

std::uint64_t Cleanup::files_to_go() const {
  std::uint64_t files = 0;
  for (const auto& group : groups_) {
    if (group.fate == Fate::ToGo) files += group.members.size();
  }
  return files;
}

}  // namespace

bool is_within_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto canonical_path = platform::canonical(path);
  const auto canonical_root = platform::canonical(root);
  if (canonical_path && canonical_root) return path_starts_with(*canonical_path, *canonical_root);
  return path_starts_with(path, root);
}

CleanupReport cleanup_verified_sources(const std::vector<CopyRecord>& records, const std::filesystem::path& source_root,
                                       const ConfirmDeleteCallback& confirm, const CleanupGuards& guards) {
  if (records.empty()) return {};
  Cleanup cleanup(records, source_root, guards);
  return cleanup.run(confirm);
}

}  // namespace quarvelline
