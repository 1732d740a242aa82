// Path templates: render_template fills "{name}" variables from a file's MediaMetadata and
// turns the result into a relative path of safe file names (never empty, never "..", never a
// drive, free of the characters Windows forbids). Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "metadata/metadata.h"
#include "util/result.h"

namespace quarvelline {

// Renders `templ` for `metadata` into a relative path whose segments are joined by "/".
// Unknown names and absent values render as "unknown"; a "/" or "\" inside a value starts a
// new folder level. Fails with "Template is empty" or "Unclosed '{' in template".
// When no segment survives, the path is the source's own file name made safe the same way,
// so a target is never the destination root itself. The file name (the last segment) always
// ends in the source's `original_extension` (appended when the template dropped it or gave
// another), and a long one is cut in its stem. Every segment is valid UTF-8 free of control
// characters and bidirectional overrides, whatever the input: bytes of the metadata's names
// that are not valid UTF-8 are written as "%XX" (and "%" in such a name as "%25"), so distinct
// source names give distinct paths.
[[nodiscard]] Result<std::filesystem::path> render_template(std::string_view templ, const MediaMetadata& metadata);

// Removes the control characters U+0000-U+001F and U+007F-U+009F, the bidirectional
// overrides and isolates U+202A-U+202E and U+2066-U+2069, and the characters " * : < > ? |
// from one path segment. Bytes that are not valid UTF-8 become "%XX" first, and "%" in such
// a segment "%25", so the removal never joins bytes into a character it removes and one
// segment stands for one name; nothing else changes.
std::string sanitize_file_name(std::string_view segment);

// The camera model without the make at its start ("Acme Falcon 5" by "Acme" gives
// "Falcon 5"), matched case-insensitively, then by the make's first word; "unknown" when the
// model is absent or empty.
std::string camera_model_short(const MediaMetadata& metadata);

}  // namespace quarvelline
