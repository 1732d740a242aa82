#include <nlohmann/json.hpp>

#include "scan/shot_group.h"
#include "util/text.h"

namespace quarvelline {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

// Paths are written as their text; a name that is not UTF-8 cannot be, so the whole list
// fails rather than sending a name the page cannot match to a file.
Result<Json> path_json(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return fail(kInvalidPath);
  return Json(path.native());
}

Json file_type_json(FileType type) {
  if (type.kind == FileType::Kind::Raw) return Json{{"Raw", raw_format_name(type.raw)}};
  return Json(kind_name(type.kind));
}

Result<Json> file_json(const ScannedFile& file) {
  auto path = path_json(file.path);
  if (!path) return fail(path.error());
  Json out = Json::object();
  out["path"] = std::move(*path);
  out["file_type"] = file_type_json(file.file_type);
  out["size_bytes"] = file.size_bytes;
  if (file.organize_relative_path) {
    auto relative = path_json(*file.organize_relative_path);
    if (!relative) return fail(relative.error());
    out["organize_relative_path"] = std::move(*relative);
  }
  return out;
}

Result<Json> group_json(const ShotGroup& group) {
  Json files = Json::array();
  for (const ScannedFile& file : group.files) {
    auto item = file_json(file);
    if (!item) return fail(item.error());
    files.push_back(std::move(*item));
  }
  Json out = Json::object();
  out["base_name"] = group.base_name;
  out["files"] = std::move(files);
  out["metadata"] = group.metadata ? group.metadata->serialize() : Json(nullptr);
  if (group.organize_anchor) {
    auto anchor = path_json(*group.organize_anchor);
    if (!anchor) return fail(anchor.error());
    out["organize_anchor"] = std::move(*anchor);
  }
  return out;
}

}  // namespace

Result<std::string> serialize_shot_groups(const std::vector<ShotGroup>& groups) {
  Json out = Json::array();
  for (const ShotGroup& group : groups) {
    auto item = group_json(group);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  try {
    return out.dump();
  } catch (const Json::exception& e) {
    // Only text taken from file contents could get here; keys and paths are checked above.
    return fail(e.what());
  }
}

}  // namespace quarvelline
