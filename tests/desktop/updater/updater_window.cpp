// The update banner's road through the real window: a page makes the banner's calls
// ("plugin:updater|check" at start, again on "Update & Restart", then
// "plugin:updater|download_and_install" with a progress channel and "plugin:process|restart")
// through the shell's bridge and permission check to the updater, which fetches from a local
// HTTPS server, verifies, and hands the package to pkexec (a stand-in that records it).
// Runs under a virtual display (run_under_xvfb); skipped without one.
#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/app_context.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/tools/asset_pack.h"
#include "desktop/updater/debian_package.h"
#include "desktop/updater/updater.h"
#include "support/temp_dir.h"
#include "update_server_helpers.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;

// The page and its script are separate files: the shell's content policy admits no inline
// script.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>banner</title><script defer src="/banner.js"></script></head><body></body></html>
)";

// A reply resolves postMessage, while progress arrives separately through __qvReceive, so the
// install reply does not prove that the last progress message is in. The script therefore looks
// every 20 ms until one of kind "finished" is in the list, and reports only then. The install
// passes the rid that the second check returned. Anything thrown on the way is reported as a
// failure text in place of the results.
constexpr std::string_view kScript = R"(
const handler = window.__qvNative;
const post = async (message) => JSON.parse(await handler.postMessage(JSON.stringify(message)));
const invoke = (cmd, args = {}) => post({kind: "invoke", cmd, args});
const progress = [];
window.__qvReceive = (name, payload) => { if (name === "updater-download-progress") progress.push(payload); };
const until = (test) => new Promise((resolve) => {
  const tick = () => (test() ? resolve() : setTimeout(tick, 20));
  tick();
});
(async () => {
  await post({kind: "ready"});
  const atStart = await invoke("plugin:updater|check");
  const again = await invoke("plugin:updater|check");
  const installed = await invoke("plugin:updater|download_and_install", {rid: again.value.rid, onEvent: {channel: 1}});
  await until(() => progress.some((p) => p.message.kind === "finished"));
  await invoke("banner_report", {atStart, again, installed, progress});
  await invoke("plugin:process|restart");
})().catch((error) => invoke("banner_report", {failure: String(error)}));
)";

// The page's calls run inside shell.run(), so the body has three parts: build the files, the
// server and the updater's settings; run the shell until the page's restart or the timer ends it;
// then judge the report, the copied package and the server's request log.
TEST(UpdaterWindow, TheBannersCallsInstallAVerifiedUpdateAndAskForARestart) {
  testing::TempDir dir;
  testing::write_file(dir / "page/index.html", kPage);
  testing::write_file(dir / "page/banner.js", kScript);
  auto packed = pack_folder(dir / "page");
  ASSERT_TRUE(packed) << packed.error();
  auto table = make_asset_table(std::move(*packed));
  ASSERT_TRUE(table) << table.error();
  const AppContext context = build_app_context(std::move(*table));

  const auto authority = testing::make_authority(dir.path(), "authority");
  testing::TestHttpsServer server(testing::issue_server_certificate(authority, dir.path(), "server", "IP:127.0.0.1"));
  const auto keys = testing::make_minisign_keys(dir.path(), "release");
  const fs::path package = testing::make_debian_package(dir.path(), "quarvelline", "0.9.0", "amd64");
  server.serve("/pkg.deb", {200, testing::read_file(package), std::nullopt});
  // The entry is keyed by update_platform(), so the manifest fits whichever platform runs the
  // test. The signature is made over the package file itself, whose bytes are also what /pkg.deb
  // serves.
  const nlohmann::json manifest = {{"version", "0.9.0"},
                                   {"platforms",
                                    {{std::string(update_platform()),
                                      {{"url", server.url("/pkg.deb")},
                                       {"signature", testing::base64_text(testing::minisign_sign(keys, package))}}}}}};
  server.serve("/latest.json", {200, manifest.dump(), std::nullopt});

  // Stands in for pkexec: keeps a copy of the package it was asked to install.
  const fs::path installed_copy = dir / "installed.deb";
  // The empty loop walks the script's arguments and leaves the final one in $last, so the copy
  // works however many arguments come before the package path.
  testing::write_file(dir / "pkexec",
                      "#!/bin/sh\nfor last; do :; done\ncp \"$last\" '" + installed_copy.string() + "'\n");
  // Gives the script its execute permission, without which it could not be started as a program.
  fs::permissions(dir / "pkexec", fs::perms::owner_all);

  UpdaterConfig config = updater_config(context);
  EXPECT_EQ(config.current_version, "0.8.2");
  config.endpoint = server.url("/latest.json");
  config.pubkey = testing::base64_text(keys.public_key_text());
  // Matches the "amd64" package built above, so the result does not depend on the machine's own
  // architecture.
  config.architecture = "amd64";
  config.download_parent = dir.path();
  config.https.ca_file = authority.certificate;

  // Declared ahead of the shell because the hooks and the plugin service capture these locals by
  // reference. The updater itself can be made only later, since it needs shell.ui().
  std::unique_ptr<Updater> updater;
  nlohmann::json report;
  bool quit = false;
  // The quit hook needs the shell, which does not exist yet when the hooks are written; the
  // pointer is filled in before run() starts.
  GtkShell* shell_ref = nullptr;
  GtkShell shell(context, GtkShell::Options{.web_extension_dir = QUARVELLINE_WEB_EXTENSION_DIR},
                 GtkShell::Hooks{
                     .setup = [] { return Status{}; },
                     .invoke =
                         [&](std::string_view name, nlohmann::json args, Responder respond) {
                           ASSERT_EQ(name, "banner_report");
                           report = std::move(args);
                           respond(Reply::success(nullptr));
                         },
                     .tray_menu = {},
                     .tray_icon = {},
                     .window_event = {},
                     .quit =
                         [&] {
                           // Exit code 0 marks an end the page asked for; the timer below uses 2,
                           // so the two can be told apart.
                           quit = true;
                           shell_ref->request_exit(0);
                         },
                 });
  shell_ref = &shell;
  updater = std::make_unique<Updater>(config, std::make_shared<PkexecAptInstaller>(dir / "pkexec"), shell.ui());
  shell.set_plugin_service([&](std::string_view name, const nlohmann::json& args, Responder respond) {
    return updater->invoke(name, args, std::move(respond));
  });
  g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->request_exit(2);
        return G_SOURCE_REMOVE;
      },
      &shell);

  const Result<int> status = shell.run();
  // Locals are destroyed in reverse order, which would end the shell before the updater that was
  // given its ui(). The reset comes ahead of the skip and the assertions, as those return early.
  updater.reset();
  if (!status) GTEST_SKIP() << status.error();
  ASSERT_EQ(*status, 0) << "the page did not finish within the time-out";
  ASSERT_FALSE(report.contains("failure")) << report["failure"];

  EXPECT_EQ(report["atStart"]["value"]["version"], "0.9.0") << report["atStart"];
  EXPECT_EQ(report["again"]["value"]["currentVersion"], "0.8.2") << report["again"];
  EXPECT_EQ(report["installed"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(testing::read_file(installed_copy), testing::read_file(package)) << "pkexec got the verified package";
  // Must stop the test when it fails: front() on an empty array is undefined.
  ASSERT_FALSE(report["progress"].empty());
  EXPECT_EQ(report["progress"].front()["message"]["kind"], "started");
  // The same number the page passed as onEvent.channel.
  EXPECT_EQ(report["progress"].front()["channel"], 1);
  EXPECT_TRUE(quit && shell.restart_requested()) << "the page's restart ends the application for a restart";
  // Each of the two checks fetches the manifest anew, while the install goes straight to the
  // package without a third look at it.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/latest.json", "/latest.json", "/pkg.deb"}));
}

}  // namespace
}  // namespace quarvelline
