#include <nlohmann/json.hpp>

#include "scan/shot_group.h"
#include "util/text.h"

namespace quarvelline {

namespace {

using Json = nlohmann::ordered_json;

// Paths are written as their text; a name that is not UTF-8 is shown by its lossy text (the
// page only shows the paths; runs read the files by their real names), so one such name
// does not cost the whole card its listing.
Json path_json(const std::filesystem::path& path) { return Json(text::lossy_utf8(path.native())); }

Json file_type_json(FileType type) {
  if (type.kind == FileType::Kind::Raw) return Json{{"Raw", raw_format_name(type.raw)}};
  return Json(kind_name(type.kind));
}

Json file_json(const ScannedFile& file) {
  Json out = Json::object();
  out["path"] = path_json(file.path);
  out["file_type"] = file_type_json(file.file_type);
  out["size_bytes"] = file.size_bytes;
  if (file.organize_relative_path) out["organize_relative_path"] = path_json(*file.organize_relative_path);
  return out;
}

Json group_json(const ShotGroup& group) {
  Json files = Json::array();
  for (const ScannedFile& file : group.files) files.push_back(file_json(file));
  Json out = Json::object();
  out["base_name"] = group.base_name;
  out["files"] = std::move(files);
  out["metadata"] = group.metadata ? group.metadata->serialize() : Json(nullptr);
  if (group.organize_anchor) out["organize_anchor"] = path_json(*group.organize_anchor);
  return out;
}

}  // namespace

Result<std::string> serialize_shot_groups(const std::vector<ShotGroup>& groups) {
  Json out = Json::array();
  for (const ShotGroup& group : groups) out.push_back(group_json(group));
  try {
    return out.dump();
  } catch (const Json::exception& e) {
    // Only text taken from file contents could get here; keys and paths are checked above.
    return fail(e.what());
  }
}

}  // namespace quarvelline
