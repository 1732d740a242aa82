/*
 * Checks how a content key is built from a file's name, size, camera serial and capture time, and
 * how an index maps a key together with a destination number to the entry last inserted there. The
 * key tests go through ContentKey::for_file, which picks a strong or a weak form. The index tests
 * insert and look up entries, partly with keys put together by hand to vary a single field. The
 * last test gives the index a counting memory resource to see how often it allocates.
 */
#include "pipeline/content_index.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace quarvelline {
namespace {

using namespace std::chrono;

// Always the same local time, 2024-05-17 14:03:09, moved by micros, so two keys can differ by a
// single microsecond.
LocalDateTime shot_time(std::int64_t micros = 0) {
  return local_days(year(2024) / 5 / 17) + hours(14) + minutes(3) + seconds(9) + microseconds(micros);
}

// An unset optional means the metadata lacks the field, which is a different case from a serial
// that is present but empty or blank.
MediaMetadata with(std::optional<std::string> serial, std::optional<LocalDateTime> time) {
  MediaMetadata metadata;
  metadata.camera_serial = std::move(serial);
  metadata.date_time = time;
  return metadata;
}

TEST(ContentKey, ChoosesStrongOrWeakForm) {
  struct Case {
    const char* name;
    MediaMetadata metadata;
    bool strong;
  };
  // A strong key needs both a time and a serial with something other than white space in it.
  // Unicode spaces count as blank too, so a check for ASCII spaces alone would fail the U+00A0 and
  // U+2003 case.
  const Case cases[] = {
      {"serial and time", with("0123", shot_time()), true},
      {"serial with spaces kept", with(" 0123 ", shot_time()), true},
      {"blank serial", with("   ", shot_time()), false},
      {"no-break space only", with("\u00a0\u2003", shot_time()), false},
      {"empty serial", with("", shot_time()), false},
      {"serial without time", with("0123", std::nullopt), false},
      {"nothing", with(std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) {
    const auto key = ContentKey::for_file("/card/DCIM/IMG_1.CR3", 100, c.metadata);
    EXPECT_EQ(std::holds_alternative<ContentKey::Strong>(key.form), c.strong) << c.name;
  }

  // Blankness only decides the form. The serial itself is stored untrimmed, spaces included.
  const auto strong = ContentKey::for_file("/card/IMG_1.CR3", 100, with(" 0123 ", shot_time()));
  EXPECT_EQ(std::get<ContentKey::Strong>(strong.form).camera_serial, " 0123 ");
  // The weak form keeps the last path component and the size, so the DCIM folder is gone from the
  // expected key.
  const auto weak = ContentKey::for_file("/card/DCIM/IMG_1.CR3", 100, with("  ", shot_time()));
  EXPECT_EQ(std::get<ContentKey::Weak>(weak.form), (ContentKey::Weak{"IMG_1.CR3", 100}));
}

TEST(ContentKey, EqualityFollowsEveryFieldOfItsForm) {
  const auto key = [](const char* path, std::uint64_t size, MediaMetadata metadata) {
    return ContentKey::for_file(path, size, metadata);
  };
  // Strong keys ignore the name and folder.
  EXPECT_EQ(key("/a/IMG_1.CR3", 5, with("S1", shot_time())), key("/b/other.jpg", 5, with("S1", shot_time())));
  EXPECT_NE(key("/a/IMG_1.CR3", 5, with("S1", shot_time())), key("/a/IMG_1.CR3", 6, with("S1", shot_time())));
  // Serials compare with case, and on the next line one microsecond is enough to tell two shots
  // apart.
  EXPECT_NE(key("/a/IMG_1.CR3", 5, with("s1", shot_time())), key("/a/IMG_1.CR3", 5, with("S1", shot_time())));
  EXPECT_NE(key("/a/IMG_1.CR3", 5, with("S1", shot_time(1))), key("/a/IMG_1.CR3", 5, with("S1", shot_time())));
  // Weak keys: name and size only.
  EXPECT_EQ(key("/a/IMG_1.CR3", 5, {}), key("/b/IMG_1.CR3", 5, {}));
  EXPECT_NE(key("/a/IMG_1.CR3", 5, {}), key("/a/img_1.cr3", 5, {}));
  EXPECT_NE(key("/a/IMG_1.CR3", 5, {}), key("/a/IMG_1.CR3", 4, {}));
  // A strong key never equals a weak one.
  EXPECT_NE(key("/a/IMG_1.CR3", 5, with("S1", shot_time())), key("/a/IMG_1.CR3", 5, {}));
}

TEST(ContentIndex, EntriesAreKeptPerDestinationIndexAndReplaced) {
  ContentIndex index;
  const auto key = ContentKey::for_file("/card/IMG_1.CR3", 5, with("S1", shot_time()));
  const ContentEntry first{"/dest0/IMG_1.CR3", std::string(64, 'a'), 5};
  const ContentEntry second{"/dest2/IMG_1.CR3", std::string(64, 'b'), 5};
  const ContentEntry replacement{"/dest0/2024/IMG_1.CR3", std::string(64, 'c'), 5};

  EXPECT_EQ(index.lookup(key, 0), std::nullopt);
  index.insert(key, 0, first);
  index.insert(key, 2, second);
  EXPECT_EQ(index.lookup(key, 0), first);
  EXPECT_EQ(index.lookup(key, 2), second);
  // Index 1 lies between two filled ones and must still come back empty, not with a neighbour's
  // entry.
  EXPECT_EQ(index.lookup(key, 1), std::nullopt);

  index.insert(key, 0, replacement);
  EXPECT_EQ(index.lookup(key, 0), replacement);
  // Same name and size, but without metadata the key is weak. A lookup does not fall back from one
  // form to the other.
  EXPECT_EQ(index.lookup(ContentKey::for_file("/card/IMG_1.CR3", 5, {}), 0), std::nullopt);
}

// Keys alike in all but one field, each with its own entry.
TEST(ContentIndex, KeysThatDifferInOneFieldHaveEntriesOfTheirOwn) {
  // These pairs catch a key that is flattened carelessly: "S1" against "S", a strong against a
  // weak "S1", and a name with a zero byte at its end, which needs the explicit length 3 to
  // survive. The last size, 1 << 40, does not fit in 32 bits.
  const ContentKey keys[] = {
      {ContentKey::Strong{"S1", shot_time(), 5}},
      {ContentKey::Strong{"S", shot_time(), 5}},
      {ContentKey::Strong{"S1", shot_time(1), 5}},
      {ContentKey::Strong{"S1", shot_time(), 6}},
      {ContentKey::Weak{"S1", 5}},
      {ContentKey::Weak{std::string("S1\0", 3), 5}},
      {ContentKey::Weak{"", 5}},
      {ContentKey::Weak{"IMG_1.CR3", 1ULL << 40}},
  };
  ContentIndex index;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (std::uint64_t dest_index : {0, 1}) {
      // The path carries the key's number and the hash field the destination's, so a wrong hit
      // shows which entry was returned.
      index.insert(keys[i], dest_index, {"/d/" + std::to_string(i), std::to_string(dest_index), i});
    }
  }
  // Lookups start only after all inserts, so an entry overwritten by a later, similar key is
  // noticed.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (std::uint64_t dest_index : {0, 1}) {
      const ContentEntry expected{"/d/" + std::to_string(i), std::to_string(dest_index), i};
      EXPECT_EQ(index.lookup(keys[i], dest_index), expected) << i << " at " << dest_index;
    }
  }
}

// Counts what the index takes from the memory it is given.
class CountingResource final : public std::pmr::memory_resource {
 public:
  // Calls so far, not bytes. It does not go down when blocks are returned.
  std::size_t allocations = 0;
  std::size_t outstanding = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    ++outstanding;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    --outstanding;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  // Two counters are never interchangeable: a block returned to the wrong one would upset both
  // outstanding counts.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The index stays for the life of the process, filled at the end of each run. Its entries
// go into large blocks of their own: one allocation each (a path, a hash, a key) would be
// spread over the memory the run frees and keep that memory from going back to the system.
TEST(ContentIndex, KeepsItsEntriesInLargeBlocksOfItsOwn) {
  constexpr int kFiles = 20'000;
  // Lives outside the inner block because it must outlast the index, which gives its memory back
  // when destroyed.
  CountingResource memory;
  {
    ContentIndex index(&memory);
    const auto entry = [](int i) {
      return ContentEntry{"/photos/2024/05/17/IMG_" + std::to_string(i) + ".CR3", std::string(64, 'a'), 5};
    };
    for (int i = 0; i < kFiles; ++i) {
      index.insert(ContentKey::for_file("/card/IMG_" + std::to_string(i) + ".CR3", 5, {}), i % 2, entry(i));
    }
    // At 4 allocations for each of the 20,000 entries the count would be 80,000.
    EXPECT_LT(memory.allocations, 200u);  // against 4 for each entry
    // 777 is odd, so its entry went to destination 1. The folder differs from the inserted one,
    // which a weak key ignores.
    EXPECT_EQ(index.lookup(ContentKey::for_file("/c/IMG_777.CR3", 5, {}), 1), entry(777));
  }
  EXPECT_EQ(memory.outstanding, 0u);
}

}  // namespace
}  // namespace quarvelline
