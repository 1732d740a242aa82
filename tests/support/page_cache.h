// What the page cache holds of a file, for tests of code that reads ahead or drops pages.
#pragma once

#include <cstddef>
#include <filesystem>

namespace quarvelline::testing {

// Pages of the file that sit in the page cache, as mincore sees them.
std::size_t resident_pages(const std::filesystem::path& path);
// Writes the file's dirty pages out and drops every cached page of it.
void evict_pages(const std::filesystem::path& path);
// True when files under `dir` stay in memory whatever is dropped (tmpfs).
bool pages_never_leave(const std::filesystem::path& dir);

}  // namespace quarvelline::testing
