// Manifest lines and the registry file: a record that reads writes back to a text that
// reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "pipeline/manifest.h"
#include "registry/manifest_registry.h"
#include "util/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvelline;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto line = json::parse(text)) {
    if (const auto session = import_session_from_json(*line)) {
      const auto reread = json::parse(import_session_to_json(*session).dump());
      FUZZ_CHECK(reread.has_value());
      const auto again = import_session_from_json(*reread);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *session);
    }
  }

  if (const auto registry = parse_registry(text)) {
    const auto written = registry_file_text(*registry);
    FUZZ_CHECK(written.has_value());
    const auto again = parse_registry(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *registry);
  }
  return 0;
}
