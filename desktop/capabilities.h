// The page's permissions: which of the shell's and the plugins' commands
// ("plugin:{area}|{operation}") the page may call, and the check the shell runs before
// every call from a web view. Constant after construction; safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace quarvelline {

// Where the calling page came from: the application's own pages (served from its asset
// table, or the development server in a development build) or anywhere else.
enum class PageOrigin { Local, Remote };

struct Grant {
  // Patterns of the window labels the grant applies to; "*" matches any run of characters.
  std::vector<std::string> window_patterns;
  PageOrigin origin = PageOrigin::Local;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// Who is calling: the label of the calling window and the kind of page it shows.
struct CallSite {
  std::string_view window_label;
  PageOrigin origin = PageOrigin::Local;
};

class Capabilities {
 public:
  // The application's grants: every granted plugin command gets one grant for the window
  // "main" from a local page.
  static Capabilities application();

  explicit Capabilities(std::unordered_map<std::string, std::vector<Grant>> grants);

  // Empty when the command may run for this call, else the refusal
  // "Command {command} not allowed by ACL". The application's own commands (names that do
  // not begin with "plugin:") need no grant, but like every command they are accepted
  // only from a local page.
  [[nodiscard]] Status check(std::string_view command, const CallSite& site) const;

  const std::unordered_map<std::string, std::vector<Grant>>& grants() const { return grants_; }

 private:
  std::unordered_map<std::string, std::vector<Grant>> grants_;
};

// True when `name` matches `pattern`, where "*" stands for any run of characters and
// every other character for itself.
bool matches_name_pattern(std::string_view pattern, std::string_view name);

// The scheme of the application's own pages: "quarvelline://app/index.html".
inline constexpr std::string_view kAppScheme = "quarvelline";

// Local when `page_uri` is on the application's own scheme, or, when `dev_url` is given
// (development builds only), on that server's origin; Remote otherwise.
PageOrigin page_origin(std::string_view page_uri, std::string_view dev_url = {});

}  // namespace quarvelline
