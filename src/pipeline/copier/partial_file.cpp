#include "pipeline/copier/partial_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <utility>

#include "pipeline/copier/file_hash.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

// A read-back while writing under way: what has been read back, its hash, and room to read.
struct WindowReadBack {
  std::uint64_t verified = 0;  // bytes read back and hashed, from the start
  ContentHasher hasher;
  std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
};

namespace {

constexpr std::string_view kTarget = "quarvelline::pipeline::copier";

constexpr std::string_view kPartialMarker = ".partial-";

// Advanced once per create(), by any thread: two files created in the same nanosecond
// still get different names.
std::atomic<std::uint64_t> g_name_counter{0};

std::uint64_t unix_nanos_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(nanos.count());
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// On a file system without a no-replace rename the final name is held by an empty
// placeholder for the instant between its creation and the rename over it. A crash in that
// instant leaves the empty file beside the stale temporary one: it is removed with it when
// it is no older than the temporary file's last write, so an empty file that was there
// before the copy began stays.
void remove_orphan_placeholder(const std::filesystem::path& final_path,
                               std::chrono::system_clock::time_point partial_written) {
  const auto placeholder = platform::lstat(final_path);
  if (!placeholder || placeholder->kind != platform::FileKind::Regular || placeholder->size != 0) return;
  if (placeholder->modified < partial_written) return;
  (void)platform::remove_file(final_path);
}

void sweep_directory(const std::filesystem::path& dir, std::uint64_t& removed) {
  auto entries = platform::list_directory(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    // Links (to files or directories) are never followed nor deleted.
    if (entry.kind == platform::FileKind::Symlink) continue;
    const auto path = dir / entry.name;
    if (entry.kind == platform::FileKind::Directory) {
      sweep_directory(path, removed);
      continue;
    }
    if (!is_stale_partial_name(entry.name)) continue;
    if (!platform::remove_file(path)) continue;
    ++removed;
    remove_orphan_placeholder(dir / entry.name.substr(0, entry.name.rfind(kPartialMarker)), entry.modified);
  }
}

}  // namespace

std::uint64_t partial_name_value(std::uint64_t counter, std::uint64_t unix_nanos) {
  std::uint64_t z = unix_nanos + counter * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::filesystem::path partial_temp_path(const std::filesystem::path& final_path, std::uint64_t name_value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = final_path.filename().native();
  name += kPartialMarker;
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(name_value >> shift) & 0xF];
  return final_path.parent_path() / name;
}

bool is_stale_partial_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  const auto marker = name.rfind(kPartialMarker);
  if (marker == std::string_view::npos) return false;
  const auto suffix = name.substr(marker + kPartialMarker.size());
  if (suffix.size() != 16) return false;
  for (char c : suffix) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

tl::expected<PartialFile, PartialCreateError> PartialFile::create(const std::filesystem::path& final_path,
                                                                  std::uint64_t file_id,
                                                                  const std::filesystem::path& root) {
  const std::uint64_t counter = g_name_counter.fetch_add(1, std::memory_order_relaxed);
  return create_with_name_value(final_path, file_id, partial_name_value(counter, unix_nanos_now()), root);
}

tl::expected<PartialFile, PartialCreateError> PartialFile::create_with_name_value(
    const std::filesystem::path& final_path, std::uint64_t file_id, std::uint64_t name_value,
    const std::filesystem::path& root) {
  const auto parent = final_path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::make_directories_below(root, parent); !made) {
      return tl::unexpected(PartialCreateError{PartialCreateError::Kind::Other, made.error()});
    }
  }
  auto temp_path = partial_temp_path(final_path, name_value);
  auto file = platform::File::create_new(temp_path);
  if (!file) {
    const auto kind = file.error() == std::errc::file_exists ? PartialCreateError::Kind::TemporaryExists
                                                             : PartialCreateError::Kind::Other;
    return tl::unexpected(PartialCreateError{kind, file.error()});
  }
  return PartialFile(std::move(temp_path), final_path, std::move(*file), file_id);
}

PartialFile::PartialFile(std::filesystem::path temp_path, std::filesystem::path final_path, platform::File file,
                         std::uint64_t file_id)
    : temp_path_(std::move(temp_path)),
      final_path_(std::move(final_path)),
      writer_(std::move(file)),
      file_id_(file_id),
      owns_temp_(true) {
  buffer_.reserve(kPartialBufferSize);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      final_path_(std::move(other.final_path_)),
      writer_(std::move(other.writer_)),
      buffer_(std::move(other.buffer_)),
      file_id_(other.file_id_),
      written_(other.written_),
      kicked_(other.kicked_),
      settled_(other.settled_),
      window_(other.window_),
      read_back_wanted_(other.read_back_wanted_),
      read_back_(std::move(other.read_back_)),
      read_back_progress_(std::move(other.read_back_progress_)),
      flushed_ahead_(std::move(other.flushed_ahead_)),
      committed_(other.committed_),
      owns_temp_(std::exchange(other.owns_temp_, false)) {
  other.writer_.reset();
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this == &other) return *this;
  abandon();
  temp_path_ = std::move(other.temp_path_);
  final_path_ = std::move(other.final_path_);
  writer_ = std::move(other.writer_);
  other.writer_.reset();
  buffer_ = std::move(other.buffer_);
  file_id_ = other.file_id_;
  written_ = other.written_;
  kicked_ = other.kicked_;
  settled_ = other.settled_;
  window_ = other.window_;
  read_back_wanted_ = other.read_back_wanted_;
  read_back_ = std::move(other.read_back_);
  read_back_progress_ = std::move(other.read_back_progress_);
  flushed_ahead_ = std::move(other.flushed_ahead_);
  committed_ = other.committed_;
  owns_temp_ = std::exchange(other.owns_temp_, false);
  return *this;
}

PartialFile::~PartialFile() { abandon(); }

void PartialFile::abandon() noexcept {
  withdraw_read_back();
  if (writer_) {
    // The bytes are written out before closing, but the file is deleted right after, so a
    // failure of either changes nothing.
    (void)flush_buffer();
    (void)writer_->close();
    writer_.reset();
  }
  if (owns_temp_ && !committed_) (void)platform::remove_file(temp_path_);
  owns_temp_ = false;
}

platform::IoResult<void> PartialFile::flush_buffer() {
  if (buffer_.empty()) return {};
  auto written = write_out(buffer_);
  buffer_.clear();
  return written;
}

void PartialFile::read_back_while_writing(std::uint64_t window, ReadBackProgress progress) {
  window_ = std::max<std::uint64_t>(window, 1);
  read_back_wanted_ = true;
  read_back_progress_ = std::move(progress);
}

void PartialFile::withdraw_read_back() noexcept {
  if (!read_back_ || read_back_->verified == 0 || !read_back_progress_) return;
  read_back_progress_(-static_cast<std::int64_t>(read_back_->verified));
  read_back_->verified = 0;
}

bool PartialFile::holds_lease() const { return read_back_ != nullptr; }

void PartialFile::poll_lease() {
  if (holds_lease() && !writer_->write_lease_held()) give_up_read_back("the copy was opened while it was written");
}

void PartialFile::give_up_read_back(std::string_view why) {
  read_back_wanted_ = false;
  // Whoever asked for the file may go ahead; the copy is then read back whole after its
  // commit, which sees what they did to it.
  withdraw_read_back();
  if (read_back_) writer_->release_lease();
  read_back_.reset();
  log::debug(kTarget, "Read-back while writing given up",
             {{"file", path_to_string(temp_path_)}, {"reason", std::string(why)}});
}

void PartialFile::keep_reading_back(std::uint64_t budget) {
  if (!read_back_) {
    if (!read_back_wanted_ || settled_ == 0) return;
    // Taken before anything is read back: a change made to the file before that is in the
    // bytes read back, and anyone who opens it after breaks the lease.
    if (!writer_->take_write_lease()) return give_up_read_back("no lease on the copy");
    read_back_ = std::make_unique<WindowReadBack>();
  }
  if (!writer_->write_lease_held()) return give_up_read_back("the copy was opened while it was written");
  WindowReadBack& state = *read_back_;
  const std::uint64_t until = std::min(settled_, state.verified + budget);
  while (state.verified < until) {
    const auto room = std::span(state.buffer.get(), kChunkSize);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(until - state.verified, room.size()));
    auto read = writer_->read_at(state.verified, room.first(want));
    if (!read) return give_up_read_back("reading a window back failed: " + platform::error_text(read.error()));
    if (*read == 0) return give_up_read_back("the copy is shorter than what was written");
    state.hasher.update(room.first(*read));
    // Read once: its pages would only crowd the page cache.
    writer_->drop_cache_range(state.verified, *read);
    state.verified += *read;
    if (read_back_progress_) read_back_progress_(static_cast<std::int64_t>(*read));
  }
}

std::optional<ReadBackProof> PartialFile::finish_read_back() {
  // Without a window on the device before the commit, the copy is read back whole after
  // it, away from the writer.
  read_back_wanted_ = false;
  if (!read_back_) return std::nullopt;
  // The file is durable and its cached pages dropped: the rest comes from the device too.
  settled_ = written_;
  keep_reading_back(written_);
  if (!read_back_) return std::nullopt;
  auto as_read = writer_->stat();
  if (!as_read || as_read->size != written_ || read_back_->verified != written_) {
    give_up_read_back("the copy is not as it was written");
    return std::nullopt;
  }
  // Still leased after the stat: nobody had the file open since the lease was taken.
  if (!writer_->write_lease_held()) {
    give_up_read_back("the copy was opened while it was written");
    return std::nullopt;
  }
  ReadBackProof proof{read_back_->hasher.hex_digest(), identity_of(*as_read),
                      read_back_progress_ ? read_back_->verified : 0};
  read_back_.reset();
  return proof;
}

// A large copy pushes its bytes to the device window by window instead of piling up
// gigabytes of dirty pages for the final fsync; pages already on the device are dropped,
// so a long copy does not crowd out the rest of the page cache. Durability still comes
// from the fsync at commit, which also reports any write error.
platform::IoResult<void> PartialFile::write_out(std::span<const std::byte> data) {
  flushed_ahead_.reset();  // that flush did not include these bytes
  if (auto written = writer_->write_all(data); !written) return written;
  written_ += data.size();
  // Twice what was written: the read-back catches up with each window well before the next.
  keep_reading_back(2 * static_cast<std::uint64_t>(data.size()));
  if (written_ - kicked_ < window_) return {};
  if (kicked_ > settled_) {
    writer_->wait_writeback(settled_, kicked_ - settled_);
    writer_->drop_cache_range(settled_, kicked_ - settled_);
    settled_ = kicked_;
  }
  writer_->start_writeback(kicked_, written_ - kicked_);
  kicked_ = written_;
  return {};
}

platform::IoResult<void> PartialFile::write(std::span<const std::byte> data) {
  if (!writer_) return platform::io_error(EBADF);
  // Whole chunks go straight to the file: copying them through the buffer gains nothing.
  if (buffer_.empty() && data.size() >= kPartialBufferSize) return write_out(data);
  if (data.size() <= kPartialBufferSize - buffer_.size()) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  if (data.size() >= kPartialBufferSize) return write_out(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

platform::IoResult<void> PartialFile::start_commit() {
  if (!writer_) return platform::io_error(EBADF);
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  buffer_.shrink_to_fit();
  if (written_ > kicked_) writer_->start_writeback(kicked_, written_ - kicked_);
  kicked_ = written_;
  return {};
}

void PartialFile::flush_ahead() {
  if (writer_ && buffer_.empty()) flushed_ahead_ = writer_->sync();
}

platform::IoResult<std::optional<ReadBackProof>> PartialFile::seal() {
  if (!writer_) return platform::io_error(EBADF);
  if (auto flushed = flush_buffer(); !flushed) return tl::unexpected(flushed.error());
  // Flushed ahead with nothing written since: that flush made it durable (or failed).
  auto synced = flushed_ahead_ ? std::move(*flushed_ahead_) : writer_->sync();
  flushed_ahead_.reset();
  if (!synced) return tl::unexpected(synced.error());
  // Durable now: drop the cached pages, so whoever reads the copy back to verify it reads
  // what the device holds, not what this process wrote into memory.
  writer_->drop_cache();
  auto proof = finish_read_back();
  auto closed = writer_->close();
  writer_.reset();
  if (!closed) return tl::unexpected(closed.error());
  return proof;
}

namespace {

// A proof read before the rename: the rename set the copy's change time anew, so the time
// seen then says nothing about the copy now.
std::optional<ReadBackProof> renamed_since(std::optional<ReadBackProof> proof) {
  if (proof) proof->identity.changed.reset();
  return proof;
}

}  // namespace

platform::IoResult<Committed> PartialFile::commit(CommitMode mode) && {
  // Whatever happens, this object is spent: a failure deletes the temporary file.
  PartialFile self = std::move(*this);
  auto proof = self.seal();
  if (!proof) return tl::unexpected(proof.error());
  auto renamed = mode == CommitMode::Replace ? platform::rename_replace(self.temp_path_, self.final_path_)
                                             : platform::rename_no_replace(self.temp_path_, self.final_path_);
  if (!renamed) return tl::unexpected(renamed.error());
  self.committed_ = true;
  return Committed{self.final_path_, renamed_since(std::move(*proof))};
}

platform::IoResult<Committed> PartialFile::commit_beside_if_taken(const NextFreeName& next_free_name) && {
  PartialFile self = std::move(*this);
  auto proof = self.seal();
  if (!proof) return tl::unexpected(proof.error());
  std::filesystem::path target = self.final_path_;
  // Bounded: each round means another file took the name between the choice and the rename.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto renamed = platform::rename_no_replace(self.temp_path_, target);
    if (renamed) {
      self.committed_ = true;
      return Committed{std::move(target), renamed_since(std::move(*proof))};
    }
    if (renamed.error() != std::errc::file_exists) return tl::unexpected(renamed.error());
    auto next = next_free_name(self.final_path_);
    if (!next) return platform::io_error(EEXIST);
    target = std::move(*next);
  }
  return platform::io_error(EEXIST);
}

void sweep_stale_partials(const std::filesystem::path& root, std::uint64_t& removed) { sweep_directory(root, removed); }

std::uint64_t sweep_destination_roots(std::span<const std::filesystem::path> roots, std::ostream& err) {
  std::uint64_t total = 0;
  for (const auto& root : roots) {
    std::uint64_t removed = 0;
    sweep_stale_partials(root, removed);
    total += removed;
  }
  if (total > 0) {
    err << "Removed " << total << " stale `.partial-*` file(s) from " << roots.size() << " destination root(s)\n";
  }
  return total;
}

}  // namespace quarvelline
