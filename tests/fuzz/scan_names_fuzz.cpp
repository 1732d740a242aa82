// A card's file names, whatever their bytes: the bytes are one file name. It gets a type and
// a group key, its name parts, and the scan's JSON lists it as valid text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "scan/shot_group.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvelline;
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return 0;
  const std::filesystem::path path = std::filesystem::path("/card/DCIM/100TEST") / name;

  const FileKeyAndType classified = classify_file_name(path);
  FUZZ_CHECK(text::is_valid_utf8(classified.key));
  const FileNameParts parts = split_file_name(path);
  FUZZ_CHECK(text::is_valid_utf8(parts.stem) && text::is_valid_utf8(parts.extension));
  FUZZ_CHECK(name.starts_with(split_file_name_bytes(path).stem));

  ShotGroup group{
      classified.key, {ScannedFile{path, classified.type, 1, std::nullopt, std::nullopt}}, std::nullopt, std::nullopt};
  const Result<std::string> json = serialize_shot_groups({group});
  FUZZ_CHECK(json.has_value());
  FUZZ_CHECK(text::is_valid_utf8(*json));
  const auto parsed = nlohmann::json::parse(*json, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.size() == 1);
  FUZZ_CHECK(parsed[0]["files"][0]["path"].get<std::string>() == text::lossy_utf8(path.native()));
  return 0;
}
