// The program: builds the application context on a thread of its own, then runs the
// application core inside the GTK shell until the tray's Quit (or a restart) ends it.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_core.h"
#include "desktop/app_context.h"
#include "desktop/frontend_assets.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/updater/debian_package.h"
#include "desktop/updater/updater.h"
#include "metadata/metadata_helper.h"
#include "platform/process.h"
#include "util/log.h"

namespace {

using quarvelline::AppContext;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedStatus = 101;

struct ContextBuild {
  std::optional<AppContext> context;
};

void* build_context(void* data) {
  auto& build = *static_cast<ContextBuild*>(data);
  try {
    build.context.emplace(quarvelline::context_thread_body(quarvelline::frontend_assets()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quarvelline: building the application context failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Quarvelline: building the application context failed\n");
  }
  return nullptr;
}

// The context, built on a thread with an 8 MiB stack; ends the process when that fails.
AppContext context_or_exit() {
  ContextBuild build;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attributes, build_context, &build) != 0) {
    std::fprintf(stderr, "Quarvelline: unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!build.context) std::exit(kContextFailedStatus);
  return std::move(*build.context);
}

// The folder of the page bridge's web-process extension: ../lib/quarvelline beside the
// program's own folder, in the build tree as once installed (/usr/bin -> /usr/lib).
std::filesystem::path web_extension_dir(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "lib" / "quarvelline";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvelline;
  // Started as a metadata helper: nothing of the application runs in it.
  if (argc > 1 && argv[1] == kMetadataHelperArgument) return serve_metadata_requests(STDIN_FILENO, STDOUT_FILENO);
  // Media files are parsed in helper processes, so a library that aborts on a crafted file
  // ends a helper, not the application. /proc/self/exe stays this very program even after an
  // update has replaced the file, so every helper speaks its protocol.
  enable_metadata_isolation({"/proc/self/exe", {"quarvelline", std::string(kMetadataHelperArgument)}});
  // A restart after an update must start the new program: /proc/self/exe keeps naming the
  // file this process came from, which the installed package has replaced.
  const auto executable = platform::running_program();
  GtkShell::Options options{.web_extension_dir = web_extension_dir(executable.value_or(std::filesystem::path()))};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
      continue;
    }
    std::fprintf(stderr, "Quarvelline: unknown option %s (the only option is --automation)\n", argv[i]);
    return 2;
  }
  const AppContext context = context_or_exit();

  std::unique_ptr<AppCore> core;
  GtkShell shell(context, std::move(options),
                 GtkShell::Hooks{
                     .setup = [&]() -> Status {
                       Result<std::unique_ptr<AppCore>> made = AppCore::setup(shell);
                       if (!made) return fail(made.error());
                       core = std::move(*made);
                       return {};
                     },
                     .invoke = [&](std::string_view name, nlohmann::json args,
                                   Responder respond) { core->invoke(name, std::move(args), std::move(respond)); },
                     .tray_menu = [&](std::string_view item) { core->on_tray_menu(item); },
                     .tray_icon = [&](TrayIconEvent event) { core->on_tray_icon(event); },
                     .window_event = [&](WindowEvent event) { return core->on_window_event(event); },
                     .quit = [&] { core->quit(); },
                 });
  const auto updater =
      std::make_unique<Updater>(updater_config(context), std::make_shared<PkexecAptInstaller>(), shell.ui());
  shell.set_plugin_service([&updater](std::string_view name, const nlohmann::json& args, Responder respond) {
    return updater->invoke(name, args, std::move(respond));
  });

  const Result<int> status = shell.run();
  // Whatever ends the process from here, the log lines written so far reach the file first.
  log::flush();
  if (!status) {
    std::fprintf(stderr, "error while running Quarvelline: %s\n", status.error().c_str());
    return 1;
  }
  std::fflush(nullptr);
  if (shell.restart_requested()) {
    const std::string error = platform::restart_as(executable.value_or("/proc/self/exe"), argv);
    std::fprintf(stderr, "Quarvelline: restart failed: %s\n", error.c_str());
  }
  // Imports still running past Quit's wait end with the process; nothing is torn down.
  std::_Exit(*status);
}
