// Path templates: the first byte picks the source name's shape and which fields are set; the
// rest is the template, then after a NUL byte any bytes that stand for the source's name and
// camera. Every rendering is a relative path of safe, bounded segments of valid UTF-8 without
// controls or bidirectional overrides, that ends in the source's extension; validation and
// rendering agree on the brace rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"
#include "metadata/templates/path_template.h"
#include "util/text.h"

namespace {

bool is_forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvelline;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t separator = input.find('\0');
  const std::string_view templ = input.substr(0, separator);
  const std::string_view name = separator == std::string_view::npos ? "" : input.substr(separator + 1);
  MediaMetadata metadata;
  metadata.original_filename = data[0] & 1 ? "IMG_0001" : "caf\xE9 .x";
  if (data[0] & 32) metadata.original_filename = name;
  metadata.original_extension = data[0] & 2 ? "JPG" : "";
  if (data[0] & 4) metadata.camera_make = data[0] & 64 ? std::string(name) : "Acme";
  if (data[0] & 8) metadata.camera_model = data[0] & 128 ? std::string(name) : "Acme Falcon 5/II";
  if (data[0] & 16) metadata.date_time = LocalDateTime{} + std::chrono::hours{24 * 19860};

  const auto rendered = render_template(templ, metadata);
  const auto valid = validate_path_template(templ);
  if (!rendered) {
    FUZZ_CHECK(!valid.has_value());
    return 0;
  }
  const std::string& path = rendered->native();
  FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/');
  std::size_t start = 0;
  std::string last;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != ".." && segment.size() <= 201);
    FUZZ_CHECK(segment.find('\\') == std::string::npos);
    FUZZ_CHECK(text::is_valid_utf8(segment));
    std::size_t pos = 0;
    while (pos < segment.size()) FUZZ_CHECK(!is_forbidden(text::next_code_point(segment, pos)));
    last = segment;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!metadata.original_extension.empty())
    FUZZ_CHECK(last.size() >= 4 && text::to_upper(last.substr(last.size() - 4)) == ".JPG");
  return 0;
}
