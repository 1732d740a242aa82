// Configuration text: whatever the reader accepts writes back to a text that reads as the
// same configuration and writes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = quarvelline::AppConfig::from_text(text);
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    return 0;
  }
  const std::string written = config->to_pretty_json();
  const auto again = quarvelline::AppConfig::from_text(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  FUZZ_CHECK(again->to_pretty_json() == written);
  (void)config->validate();  // must not fail in any other way than by its message
  return 0;
}
