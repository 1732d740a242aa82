#include "pipeline/cleanup/cleanup.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

struct Group {
  std::vector<Member> members;  // in the order of their first record
  std::unordered_map<PathKey, std::size_t, PathKeyHash> member_index;
  std::vector<std::filesystem::path> destination_dirs;  // where this group's copies live
  bool passed = false;
  bool failed = false;  // a deletion (or making its copies durable) failed
  bool kept = false;    // a copy or a source was no longer as proven when its turn came
};

struct Deletion {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::size_t group = 0;
  bool first_of_group = false;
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

// The same device, size and modification time; where the file system's metadata proves a
// file's content, also the same inode and change time (a rewrite that sets the modification
// time back still sets the change time). Where it does not (FAT, exFAT, NTFS, FUSE), or the
// change time was not known, the file must be read again.
Proof identity_proof(const std::filesystem::path& path, const platform::FileStat& now, const FileIdentity& then) {
  if (now.device != then.device || now.size != then.size || now.modified != then.modified) return Proof::Broken;
  if (!platform::metadata_proves_identity(path)) return Proof::NeedsReading;
  if (now.inode != then.inode) return Proof::Broken;
  // The change time also moves for a new hard link or other attributes: read the content.
  if (!then.changed || *then.changed != now.changed) return Proof::NeedsReading;
  return Proof::Holds;
}

// Reads files again to compare their content with the hashes the run recorded. A file read
// for one record is not read again for another.
class ContentCheck {
 public:
  // Nothing when the file holds `hash`, else why not.
  std::optional<std::string> differs(const std::filesystem::path& path, const std::string& hash, bool from_device) {
    auto [it, first] = read_.try_emplace(PathKey(path));
    if (first) {
      const auto read = from_device ? hash_from_device(path) : hash_file_as_read(path);
      it->second = read ? tl::expected<std::string, std::string>(read->hash) : tl::unexpected(read.error().message);
    }
    if (!it->second) return "could not be read again (" + it->second.error() + ")";
    if (*it->second != hash) return std::string("changed since it was verified");
    return std::nullopt;
  }

 private:
  std::unordered_map<PathKey, tl::expected<std::string, std::string>, PathKeyHash> read_;
};

// How thoroughly a group is looked at again.
enum class Recheck { ReadWhereNeeded, MetadataOnly };

// Why a group's source may not go now, for each member whose copy or source is no longer
// what the run proved and read; empty when every one of them still is.
std::vector<PipelineErrorEntry> changed_since_proven(const Group& group, Recheck recheck, ContentCheck& content) {
  std::vector<PipelineErrorEntry> problems;
  for (const auto& member : group.members) {
    const std::string source_text = path_to_string(member.path);
    const auto kept = [&](const CopyRecord& record, std::string_view what) {
      problems.push_back(
          {source_text, fmt::format("Copy {} {}; the source is kept", path_to_string(record.destination), what)});
    };
    for (const CopyRecord* record : member.records) {
      if (!record->copy_proven_as) {
        kept(*record, "was never proven");
        continue;
      }
      const auto copy = platform::stat(record->destination);
      if (!copy) {
        kept(*record, fmt::format("is gone ({})", platform::error_text(copy.error())));
        continue;
      }
      if (copy->kind != platform::FileKind::Regular) {
        kept(*record, "is no longer a regular file");
        continue;
      }
      const Proof proof = copy->size != record->size_bytes
                              ? Proof::Broken
                              : identity_proof(record->destination, *copy, *record->copy_proven_as);
      if (proof == Proof::Broken) {
        kept(*record, "changed since it was verified");
      } else if (proof == Proof::NeedsReading && recheck == Recheck::ReadWhereNeeded) {
        if (auto why = content.differs(record->destination, record->hash, true)) kept(*record, *why);
      }
    }
    // A source already gone is counted as deleted below; one still there must be the file
    // that was copied.
    const auto source = platform::stat(member.path);
    if (!source) continue;
    bool unchanged = true;
    for (const CopyRecord* record : member.records) {
      const Proof proof =
          record->source_read_as ? identity_proof(member.path, *source, *record->source_read_as) : Proof::Broken;
      if (proof == Proof::Broken) unchanged = false;
      if (proof == Proof::NeedsReading && recheck == Recheck::ReadWhereNeeded) {
        if (content.differs(member.path, record->hash, false)) unchanged = false;
      }
      if (!unchanged) break;
    }
    if (!unchanged) problems.push_back({source_text, "Source changed since it was copied; it is kept"});
  }
  return problems;
}

// A root whose device was unknown when cleanup began counts as gone too: a missing file
// must never be counted as deleted on a guess.
bool root_gone(const std::filesystem::path& root, std::optional<std::uint64_t> device_at_start) {
  return !device_at_start || platform::source_root_gone(root, device_at_start);
}

// Copies are renamed into place; the renames must be durable before the only other copy
// goes. Groups whose copies lie in a directory that cannot be flushed are not deleted. The
// chains are walked here rather than with sync_directory_chain: a directory shared by many
// copies is flushed once, and every directory that fails is reported.
void make_copies_durable(std::vector<Group>& groups, std::vector<Deletion>& deletions, CleanupReport& report) {
  std::unordered_map<PathKey, bool, PathKeyHash> flushed;  // directory -> flush succeeded
  auto flush = [&](const std::filesystem::path& dir) {
    auto [it, first] = flushed.try_emplace(PathKey(dir), true);
    if (!first) return it->second;
    if (auto synced = platform::sync_directory(dir); !synced) {
      it->second = false;
      const std::string error = platform::error_text(synced.error());
      log::error(kTarget, "Failed to flush destination directory", {{"path", path_to_string(dir)}, {"error", error}});
      report.errors.push_back({path_to_string(dir), "Failed to flush destination directory: " + error});
    }
    return it->second;
  };
  std::unordered_map<PathKey, bool, PathKeyHash> chain_durable;  // copy directory -> whole chain flushed
  for (auto& group : groups) {
    if (!group.passed) continue;
    for (const auto& dir : group.destination_dirs) {
      auto [it, first] = chain_durable.try_emplace(PathKey(dir), true);
      if (first) {
        for (const auto& each : directory_chain(dir)) {
          if (!flush(each)) it->second = false;
        }
      }
      if (!it->second) group.failed = true;
    }
  }
  std::erase_if(deletions, [&](const Deletion& deletion) { return groups[deletion.group].failed; });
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
  CleanupReport report;
  if (records.empty()) return report;

  std::optional<std::uint64_t> root_device;
  if (auto root_stat = platform::stat(source_root)) root_device = root_stat->device;

  std::vector<Group> groups = group_records(records);
  std::vector<Deletion> deletions;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups[g];
    const auto member_count = group.members.size();
    if (!all_verified(group)) {
      log::debug(kTarget, "Skipping cleanup of group \xE2\x80\x94 not all copies verified", {{"files", member_count}});
      ++report.groups_skipped;
      report.files_skipped += member_count;
      continue;
    }
    if (!all_within_root(group, source_root)) {
      const std::string root_text = path_to_string(source_root);
      log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 paths outside source root",
                {{"source_root", root_text}});
      ++report.groups_skipped;
      report.files_skipped += member_count;
      for (const auto& member : group.members) {
        report.errors.push_back({path_to_string(member.path), "Source path is outside mount point " + root_text});
      }
      continue;
    }
    if (const CopyRecord* own_copy = find_copy_that_is_its_source(group)) {
      log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 a copy is its own source",
                {{"path", path_to_string(own_copy->source)}});
      ++report.groups_skipped;
      report.files_skipped += member_count;
      report.errors.push_back(
          {path_to_string(own_copy->source), fmt::format("Copy {} is the source file itself; the source is kept",
                                                         path_to_string(own_copy->destination))});
      continue;
    }
    group.passed = true;
    for (const auto& member : group.members) {
      auto file = platform::stat(member.path);
      deletions.push_back({member.path, file ? file->size : 0, g, &member == &group.members.front()});
    }
  }
  if (deletions.empty()) return report;

  make_copies_durable(groups, deletions, report);
  for (const auto& group : groups) {
    if (group.failed) {
      ++report.groups_skipped;
      report.files_skipped += group.members.size();
    }
  }
  if (deletions.empty()) return report;

  std::uint64_t total_bytes = 0;
  for (const auto& deletion : deletions) total_bytes += deletion.size;
  if (!confirm(deletions.size(), total_bytes)) {
    report.files_skipped += deletions.size();
    report.groups_skipped = groups.size();
    return report;
  }

  // Whatever happened while the user was asked: every passing group is looked at again, its
  // files read where their identity cannot prove them, before anything is recorded or goes.
  const auto keep_all = [&] {
    for (auto& group : groups) {
      if (!group.passed || group.failed || group.kept) continue;
      group.kept = true;
      ++report.groups_skipped;
      report.files_skipped += group.members.size();
    }
    return report;
  };
  if (guards.card_changed) {
    if (auto changed = guards.card_changed()) {
      log::warn(kTarget, "Skipping cleanup \xE2\x80\x94 the card changed since it was read", {{"reason", *changed}});
      report.errors.push_back({path_to_string(source_root), *changed});
      return keep_all();
    }
  }
  ContentCheck content;
  // True when the group stays because a copy or a source is no longer as proven.
  const auto kept_as_changed = [&](Group& group, Recheck recheck) {
    auto problems = changed_since_proven(group, recheck, content);
    if (problems.empty()) return false;
    log::warn(kTarget, "Skipping cleanup of group \xE2\x80\x94 copies or sources changed since verification",
              {{"files", std::to_string(group.members.size())}});
    group.kept = true;
    ++report.groups_skipped;
    report.files_skipped += group.members.size();
    for (auto& problem : problems) report.errors.push_back(std::move(problem));
    return true;
  };
  for (auto& group : groups) {
    if (group.passed && !group.failed) (void)kept_as_changed(group, Recheck::ReadWhereNeeded);
  }
  std::erase_if(deletions, [&](const Deletion& deletion) { return groups[deletion.group].kept; });
  if (deletions.empty()) return report;
  if (guards.before_deleting && !guards.before_deleting(report, deletions.size())) return keep_all();

  for (const auto& deletion : deletions) {
    Group& group = groups[deletion.group];
    if (group.kept) continue;
    // The group's turn: what the files' identities can still tell is looked at once more.
    if (deletion.first_of_group && kept_as_changed(group, Recheck::MetadataOnly)) continue;
    const std::string path_text = path_to_string(deletion.path);
    log::debug(kTarget, "Deleting verified source file", {{"path", path_text}});
    auto removed = platform::remove_file(deletion.path);
    if (removed) {
      log::debug(kTarget, "Deleted source file", {{"path", path_text}});
      ++report.files_deleted;
      continue;
    }
    if (removed.error().value() == ENOENT && !root_gone(source_root, root_device)) {
      log::debug(kTarget, "Source file already deleted", {{"path", path_text}});
      ++report.files_deleted;
      continue;
    }
    // A file missing because the card itself went away was not deleted by us: saying so
    // would tell the user a file is gone from a card that may still hold it.
    const std::string error =
        removed.error().value() == ENOENT ? std::string(kSourceRemoved) : platform::error_text(removed.error());
    log::error(kTarget, "Failed to delete source file", {{"path", path_text}, {"error", error}});
    groups[deletion.group].failed = true;
    report.errors.push_back({path_text, error});
  }

  for (const auto& group : groups) {
    if (group.passed && !group.failed && !group.kept) ++report.groups_deleted;
  }
  return report;
}

}  // namespace quarvelline
