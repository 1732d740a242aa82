// The real window under a virtual display: a small page reports ready and its first
// frames, calls an own command, a task command and plugin commands through the bridge and
// hands back what it received; events sent before its ready report must arrive after it,
// in order. The page's policy must forbid eval and inline scripts, and a frame inside the
// page that is not the application's own must be refused although the window shows the
// page.
// Exit status 0 passed, 1 failed, 77 skipped (no display).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/app_core.h"
#include "desktop/app_context.h"
#include "desktop/shell/gtk_shell.h"
#include "import_manager/ui_sink.h"

namespace fs = std::filesystem;
using namespace quarvelline;

namespace {

// The page and its script are separate files: the policy the shell serves them with
// admits no inline script.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title><script defer src="/smoke.js"></script></head><body></body></html>
)";

constexpr std::string_view kScript = R"(
const post = async (endpoint, message) => JSON.parse(await endpoint.postMessage(JSON.stringify(message)));
const native = window.__qvNative;
const invoke = (cmd, args = {}) => post(native, {kind: "invoke", cmd, args});
const received = [];
window.__qvReceive = (name, payload) => received.push({name, payload});
const until = (test) => new Promise((resolve) => {
  const tick = () => (test() ? resolve() : setTimeout(tick, 20));
  tick();
});
const evalBlocked = () => {
  try {
    eval("1");
    return false;
  } catch (error) {
    return error instanceof EvalError;
  }
};
(async () => {
  const ready = await post(native, {kind: "ready"});
  const config = await invoke("get_config");
  const version = await invoke("plugin:app|version");
  const refused = await invoke("plugin:process|exit");
  const missing = await invoke("no_such_command");
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.append(inline);
  const frame = document.createElement("iframe");
  document.body.append(frame);
  const framed = await post(frame.contentWindow.__qvNative, {kind: "invoke", cmd: "get_config", args: {}});
  const painted = await post(native, {kind: "painted"});
  const framedPainted = await post(frame.contentWindow.__qvNative, {kind: "painted"});
  await until(() => received.some((e) => e.name === "device-connected"));
  const card = received.find((e) => e.name === "device-connected").payload.mount_point;
  const started = await invoke("start_import", {mountPoint: card});
  await invoke("smoke_report", {ready, config, version, refused, missing, framed, painted, framedPainted, started,
                                received, evalBlocked: evalBlocked(), inlineRan: window.inlineRan === true});
})().catch((error) => invoke("smoke_report", {failure: String(error)}));
)";

// A table of the page and its script.
AssetTable page_table() {
  auto storage = std::make_shared<std::vector<std::string>>();
  std::vector<AssetEntry> entries;
  for (const auto& [key, text] :
       {std::pair{std::string_view("/index.html"), kPage}, std::pair{std::string_view("/smoke.js"), kScript}}) {
    std::string compressed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = compressed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(compressed.data()));
    compressed.resize(size);
    storage->push_back(std::move(compressed));
    entries.push_back(AssetEntry{key, {}, text.size()});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].content = (*storage)[i];
  const std::uint64_t seed = find_asset_seed({"/index.html", "/smoke.js"}).value();
  return AssetTable(std::move(entries), seed, storage);
}

int failures = 0;
void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int main() {
  char root_template[] = "/tmp/quarvelline-smoke-XXXXXX";
  const fs::path root = mkdtemp(root_template);
  for (const char* dir : {"data", "config", "runtime", "drives/CARD/DCIM/100TEST"}) fs::create_directories(root / dir);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  std::ofstream(root / "drives/CARD/DCIM/100TEST/IMG_0001.JPG") << "not really a picture";
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("QUARVELLINE_TEST_DRIVES", (root / "drives").c_str(), 1);

  const AppContext context = build_app_context(page_table());
  std::unique_ptr<AppCore> core;
  nlohmann::json report;
  GtkShell* shell_ref = nullptr;
  GtkShell shell(context, GtkShell::Options{.web_extension_dir = QUARVELLINE_WEB_EXTENSION_DIR},
                 GtkShell::Hooks{
                     .setup = [&]() -> Status {
                       AppCoreOptions options;
                       options.device_poll_interval = std::chrono::milliseconds(100);
                       Result<std::unique_ptr<AppCore>> made = AppCore::setup(*shell_ref, std::move(options));
                       if (!made) return fail(made.error());
                       core = std::move(*made);
                       // Before the page exists: kept until it reports ready.
                       (void)shell_ref->ui()->emit("smoke-early", 1);
                       (void)shell_ref->ui()->emit("smoke-early", 2);
                       return {};
                     },
                     .invoke =
                         [&](std::string_view name, nlohmann::json args, Responder respond) {
                           if (name != "smoke_report") {
                             core->invoke(name, std::move(args), std::move(respond));
                             return;
                           }
                           report = std::move(args);
                           respond(Reply::success(nullptr));
                           shell_ref->request_exit(0);
                         },
                     .tray_menu = [&](std::string_view item) { core->on_tray_menu(item); },
                     .tray_icon = [&](TrayIconEvent event) { core->on_tray_icon(event); },
                     .window_event = [&](WindowEvent event) { return core->on_window_event(event); },
                     .quit = [&] { core->quit(); },
                 });
  shell_ref = &shell;
  // A page that never reports ends the test instead of hanging it.
  g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->request_exit(2);
        return G_SOURCE_REMOVE;
      },
      &shell);

  const Result<int> status = shell.run();
  core.reset();
  if (!status) {
    std::printf("skipped: %s\n", status.error().c_str());
    fs::remove_all(root);
    return 77;
  }
  expect(*status == 0, "the page reported within the time-out (status " + std::to_string(*status) + ")");
  expect(!report.contains("failure"), "the page ran without error: " + report.value("failure", std::string()));
  if (failures == 0) {
    const auto ok_value = [&](const char* key) { return report[key]["ok"] == true; };
    expect(ok_value("ready"), "ready is answered");
    expect(ok_value("config") && report["config"]["value"].is_object(), "get_config answers the configuration");
    expect(report["version"] == nlohmann::json({{"ok", true}, {"value", context.config.version}}), "the version");
    expect(report["refused"] ==
               nlohmann::json({{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}),
           "an ungranted plugin command is refused: " + report["refused"].dump());
    expect(report["missing"] == nlohmann::json({{"ok", false}, {"error", "Command no_such_command not found"}}),
           "an unknown command is not found: " + report["missing"].dump());
    expect(report["framed"] == nlohmann::json({{"ok", false}, {"error", "Command get_config not allowed by ACL"}}),
           "a frame that is not the application's page is refused: " + report["framed"].dump());
    expect(ok_value("painted"), "the page's report of its first frames is answered");
    expect(report["framedPainted"] ==
               nlohmann::json({{"ok", false}, {"error", "Only the application's own page may report its frames"}}),
           "a frame inside the page cannot report the page's frames: " + report["framedPainted"].dump());
    expect(report["evalBlocked"] == true, "the page's policy forbids eval");
    expect(report["inlineRan"] == false, "the page's policy forbids inline scripts");
    // Answered from a worker thread: an import id, or a refusal of this card.
    const nlohmann::json& started = report["started"];
    expect(started["ok"] == true ? started["value"].is_number_unsigned() : started["error"].is_string(),
           "a task command answers from its worker: " + started.dump());

    // The events kept before ready: in emission order, set-up's activity entry first.
    std::vector<nlohmann::json> early;
    bool started_first = false;
    for (const nlohmann::json& event : report["received"]) {
      if (event["name"] == "smoke-early") early.push_back(event["payload"]);
      if (event["name"] == "activity-log-entry" && event["payload"]["message"] == "Quarvelline started") {
        started_first = early.empty();
      }
    }
    expect(early == std::vector<nlohmann::json>{1, 2}, "events sent before ready arrive in order after it");
    expect(started_first, "the start-up activity entry arrives, before the later events");
  }
  fs::remove_all(root);
  if (failures == 0) std::printf("passed\n");
  return failures == 0 ? 0 : 1;
}
