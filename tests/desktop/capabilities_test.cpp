#include "desktop/capabilities.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(Capabilities, GrantsEachAreaItsOperationsForTheMainWindowOnly) {
  const Capabilities caps = Capabilities::application();
  std::map<std::string, int> per_area;
  for (const auto& [name, grants] : caps.grants()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_area[name.substr(7, name.find('|') - 7)]++;
    EXPECT_EQ(grants, (std::vector<Grant>{Grant{{"main"}, PageOrigin::Local}})) << name;
  }
  const std::map<std::string, int> expected = {
      {"app", 7},   {"autostart", 3},     {"dialog", 3},  {"event", 4},   {"image", 5},
      {"menu", 22}, {"notification", 16}, {"path", 8},    {"process", 1}, {"resources", 1},
      {"tray", 11}, {"updater", 4},       {"webview", 4}, {"window", 30},
  };
  EXPECT_EQ(per_area, expected);
}

TEST(Capabilities, ChecksPluginCommandsAgainstTheGrantsAndOwnCommandsByOriginOnly) {
  const Capabilities caps = Capabilities::application();
  const CallSite main{"main", PageOrigin::Local};
  const CallSite other_window{"settings", PageOrigin::Local};
  const CallSite remote{"main", PageOrigin::Remote};
  struct Case {
    const char* command;
    CallSite site;
    bool allowed;
  };
  const Case cases[] = {
      // What the page itself calls.
      {"plugin:app|version", main, true},
      {"plugin:dialog|open", main, true},
      {"plugin:event|listen", main, true},
      {"plugin:event|unlisten", main, true},
      {"plugin:updater|check", main, true},
      {"plugin:updater|download_and_install", main, true},
      {"plugin:process|restart", main, true},
      // The window may be closed, hidden, shown, focused and maximised, nothing else.
      {"plugin:window|close", main, true},
      {"plugin:window|hide", main, true},
      {"plugin:window|show", main, true},
      {"plugin:window|set_focus", main, true},
      {"plugin:window|internal_toggle_maximize", main, true},
      {"plugin:window|set_title", main, false},
      {"plugin:window|set_size", main, false},
      {"plugin:process|exit", main, false},
      {"plugin:fs|read_file", main, false},
      {"plugin:app|version ", main, false},
      {"plugin:APP|version", main, false},
      // Only the main window, only the application's own pages.
      {"plugin:app|version", other_window, false},
      {"plugin:app|version", remote, false},
      // Own commands need no grant, but come only from the application's own pages.
      {"get_config", main, true},
      {"start_import", other_window, true},
      {"get_config", remote, false},
  };
  for (const Case& c : cases) {
    const Status status = caps.check(c.command, c.site);
    EXPECT_EQ(status.has_value(), c.allowed) << c.command << " from " << c.site.window_label;
    if (!c.allowed && !status) {
      EXPECT_EQ(status.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, MatchesWindowNamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
      {"*", "", true},           {"*", "anything", true}, {"ma*", "main", true},    {"*in", "main", true},
      {"m*n", "main", true},     {"m*n", "mains", false}, {"*a*", "main", true},    {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbd", false}, {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_name_pattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

TEST(Capabilities, TellsTheApplicationsOwnPagesFromOthers) {
  const std::string dev = "http://localhost:5173";
  struct Case {
    const char* uri;
    std::string dev_url;
    PageOrigin origin;
  };
  const Case cases[] = {
      {"quarvelline://app/index.html", "", PageOrigin::Local},
      {"QUARVELLINE://app/", "", PageOrigin::Local},
      {"quarvellinex://app/index.html", "", PageOrigin::Remote},
      {"https://quarvelline.example/index.html", "", PageOrigin::Remote},
      {"about:blank", "", PageOrigin::Remote},
      {"", "", PageOrigin::Remote},
      {"http://localhost:5173/", "", PageOrigin::Remote},
      {"http://localhost:5173/", dev, PageOrigin::Local},
      {"http://localhost:5173", dev, PageOrigin::Local},
      {"http://localhost:5173/", dev + "/", PageOrigin::Local},
      {"http://localhost:51730/", dev, PageOrigin::Remote},
      {"http://localhost:5173.example.com/", dev, PageOrigin::Remote},
      {"http://localhost:5173@example.com/", dev, PageOrigin::Remote},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_origin(c.uri, c.dev_url), c.origin) << c.uri << " with " << c.dev_url;
  }
}

}  // namespace
}  // namespace quarvelline
