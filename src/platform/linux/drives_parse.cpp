// Pure parts of the removable-drive layer: mount table, sysfs classification, udev values.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/drives.h"

namespace quarvelline::platform {

namespace {

// Splits mount-table text into entries, undoes the escapes in them, and picks either one mount for
// each removable device or the mount that holds a given path. parse_mountinfo runs first, and its
// entries feed select_removable_mounts and mount_holding; the device lookups arrive as callbacks,
// so the choosing itself touches no disk. Only is_removable_block_device, through read_attribute,
// reads the file system. No state is kept between calls, and input that does not fit is skipped or
// gives an empty result, not an error.
bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have tested the character with is_hex, because the last line takes whatever is
// left as A to F. 'b' gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A run of spaces yields no empty fields. The results are views into `line`, so its text must
// outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  std::vector<std::string_view> fields = split_spaces(line);
  // The number of optional fields varies, so the type and source can only be located from the lone
  // dash.
  auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
  // Guarantees that fields[4] and separator[2] exist below; the 3 counts the dash itself, the type
  // and the source.
  if (separator == fields.end() || separator - fields.begin() < 6 || fields.end() - separator < 3) return std::nullopt;
  MountEntry entry;
  std::string_view id = fields[0];
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), entry.mount_id);
  // The whole field must be a number: from_chars accepts "36x" but stops at the x, so the end is
  // compared too.
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  entry.device_number = std::string(fields[2]);
  // Decoding must follow the split: a space in a name is written \040, and decoding it earlier
  // would cut the name into two fields.
  entry.root = decode_mount_escapes(fields[3]);
  entry.mount_point = decode_mount_escapes(fields[4]);
  entry.fs_type = decode_mount_escapes(separator[1]);
  entry.source = decode_mount_escapes(separator[2]);
  return entry;
}

// The first line of a sysfs attribute without surrounding white space; "" when unreadable.
std::string read_attribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  return line.substr(start);
}

// Accepts the form "1A2B-3C4D": eight hex digits with a dash at index 4.
bool is_fat_uuid(std::string_view uuid) {
  if (uuid.size() != 9 || uuid[4] != '-') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i != 4 && !is_hex(uuid[i])) return false;
  }
  return true;
}

bool is_ntfs_uuid(std::string_view uuid) { return uuid.size() == 16 && std::all_of(uuid.begin(), uuid.end(), is_hex); }

}  // namespace

std::string decode_mount_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first digit may be at most 3, since \377 is 255, the largest byte. Anything short of a
    // full escape is copied as it stands.
    bool escape = text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
                  is_octal(text[i + 3]) && text[i + 1] <= '3';
    if (!escape) {
      out.push_back(text[i]);
      continue;
    }
    // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
    out.push_back(static_cast<char>(value));
    // Together with the loop's ++i this passes all four characters. Decoded output is not scanned
    // again, so \134040 becomes the text \040 and not a space.
    i += 3;
  }
  return out;
}

// Keeps the order of the table, on which mount_holding relies for ties, and drops lines that do
// not parse. A last line without a newline is still read.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto entry = parse_mountinfo_line(text.substr(pos, end - pos))) entries.push_back(std::move(*entry));
    pos = end + 1;
  }
  return entries;
}

bool is_removable_block_device(const std::filesystem::path& class_block, std::string_view name) {
  // An empty name would resolve to the class_block directory itself.
  if (name.empty() || name.starts_with("loop")) return false;
  std::error_code error;
  // Entries in this sysfs directory are symbolic links into the device tree; only the resolved
  // path has the disk's directory as a partition's parent.
  std::filesystem::path node = std::filesystem::canonical(class_block / std::string(name), error);
  if (error) return false;
  // A partition's directory sits inside its disk's directory.
  std::filesystem::path disk = std::filesystem::exists(node / "partition", error) ? node.parent_path() : node;
  if (disk.filename().string().starts_with("loop")) return false;
  if (read_attribute(disk / "removable") == "1") return true;
  // SD readers (mmcblk) report removable 0 for the card they hold.
  std::string type = read_attribute(disk / "device" / "type");
  return type == "SD" || type == "MMC";
}

std::string decode_udev_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool escape =
        text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]);
    if (!escape) {
      out.push_back(text[i]);
      continue;
    }
    // \x2F gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
    i += 3;
  }
  return out;
}

std::optional<std::string> serial_from_uuid(std::string_view fs_type, std::string_view uuid) {
  bool fat = fs_type == "vfat" || fs_type == "msdos" || fs_type == "exfat";
  bool ntfs = fs_type == "ntfs" || fs_type == "ntfs3";
  // "fuseblk" names the way of mounting, not the file system on the device, so here the shape of
  // the UUID decides. For a named type, shape and type must agree.
  bool unknown = fs_type.empty() || fs_type == "fuseblk";
  std::string serial;
  if (is_fat_uuid(uuid) && (fat || unknown)) {
    serial = ascii_upper(uuid);
  } else if (is_ntfs_uuid(uuid) && (ntfs || unknown)) {
    // Keeps the last eight of the sixteen digits: "01D2A3B4C5D6E7F8" gives "C5D6-E7F8".
    serial = ascii_upper(uuid.substr(8, 4)) + "-" + ascii_upper(uuid.substr(12, 4));
  } else {
    return std::nullopt;
  }
  if (serial == "0000-0000") return std::nullopt;
  return serial;
}

std::vector<RemovableMount> select_removable_mounts(
    const std::vector<MountEntry>& mounts, const std::function<bool(const std::string&)>& is_removable,
    const std::function<std::string(const std::string&)>& resolve_device) {
  // false sorts before true, so a mount showing the whole file system beats one showing a
  // subdirectory, and the path breaks ties. Root "/" at /mnt/b wins over root "/DCIM" at /mnt/a.
  auto rank = [](const MountEntry& m) { return std::pair(m.root != "/", m.mount_point); };
  std::map<std::string, MountEntry> best;  // device name -> chosen mount
  for (const MountEntry& mount : mounts) {
    if (!mount.source.starts_with("/dev/")) continue;
    std::string device = resolve_device(mount.source);
    if (device.empty() || !is_removable(device)) continue;
    auto [it, inserted] = best.try_emplace(device, mount);
    if (!inserted && rank(mount) < rank(it->second)) it->second = mount;
  }
  std::vector<RemovableMount> chosen;
  for (auto& [device, mount] : best) chosen.push_back({mount, device});
  // The map is ordered by device name; callers get the order of the mount points instead.
  std::sort(chosen.begin(), chosen.end(),
            [](const RemovableMount& a, const RemovableMount& b) { return a.mount.mount_point < b.mount.mount_point; });
  return chosen;
}

std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, std::string_view path,
                                        std::string_view device_number) {
  const auto above = [&](const std::string& mount_point) {
    // The root needs its own case: in "/home" the character after "/" is 'h', which the test below
    // would refuse.
    if (mount_point == "/") return path.starts_with('/');
    // The prefix must end at a path boundary, so /media/card does not hold /media/card2.
    return path.starts_with(mount_point) && (path.size() == mount_point.size() || path[mount_point.size()] == '/');
  };
  std::optional<MountEntry> best;
  for (const MountEntry& mount : mounts) {
    if (mount.device_number != device_number || !above(mount.mount_point)) continue;
    // The longest mount point is the nearest one above the path. With >=, the later of two entries
    // at the same point wins.
    if (!best || mount.mount_point.size() >= best->mount_point.size()) best = mount;
  }
  return best;
}

std::vector<std::string> parse_fstab_mount_points(std::string_view text) {
  std::vector<std::string> points;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    // fstab separates fields by tabs as well as spaces, while split_spaces knows only spaces. A
    // tab inside a name is escaped and is decoded further down.
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    const std::vector<std::string_view> fields = split_spaces(line);
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    if (fields.size() >= 3 && fields[2] == "swap") continue;
    if (fields[1] == "none" || !fields[1].starts_with('/')) continue;
    // Trailing slashes then go, so "/mnt/card/" gives "/mnt/card", while "/" keeps its only one.
    std::string point = decode_mount_escapes(fields[1]);
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace quarvelline::platform
