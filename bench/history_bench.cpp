// history_bench: what opening History and showing an import's files cost on the native side
// for a destination whose manifest holds one very large import. It writes such a manifest
// (as an import of that many files would, plus a few small imports) into a fresh folder,
// then times the reply of "read_import_history" and pages of "read_history_files" as the
// page asks for them, beside the whole manifest read as it was read before (every entry of
// every session in the reply). Prints one JSON line. See bench/README.md.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/history_commands.h"
#include "app/managed_state.h"
#include "config/config.h"
#include "pipeline/manifest.h"
#include "registry/manifest_registry.h"

namespace q = quarvelline;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An import of `files` photos as a camera names them, each under its own day.
q::ImportSession import_of(std::uint64_t files, int day) {
  q::ImportSession session;
  session.timestamp = fmt::format("2024-05-{:02}T10:00:00.000000Z", day);
  session.app_version = "0.8.2";
  session.source_path = "/media/user/CARD";
  session.volume_serial = "ABCD-1234";
  session.summary.status = "complete";
  session.summary.files_scanned = files;
  session.summary.files_copied = files;
  session.summary.files_verified = files;
  session.summary.total_bytes_copied = files * 8192;
  session.summary.duration_secs = static_cast<double>(files) / 250.0;
  session.files.reserve(files);
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string name = fmt::format("P{:07}.JPG", 1000000 + i);
    session.files.push_back(q::ManifestFileEntry{fmt::format("/media/user/CARD/DCIM/{}_PANA/{}", 100 + i / 1000, name),
                                                 fmt::format("2024/2024-05-{:02}/{}", 1 + i % 28, name),
                                                 fmt::format("{:064x}", i * 2654435761u), 2048 + i % 12288, true});
  }
  return session;
}

void usage() { std::cerr << "usage: history_bench [--files N] [--dir DIR]\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t files = 100000;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "quarvelline-history-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Written by a child, so this process's peak memory is that of the reading alone.
  const pid_t writer = fork();
  if (writer < 0) return 1;
  if (writer == 0) {
    for (int day = 1; day <= 3; ++day) {
      if (!q::append_manifest(dir, import_of(20, day))) _exit(1);
    }
    _exit(q::append_manifest(dir, import_of(files, 4)) ? 0 : 1);
  }
  int status = 0;
  if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  const auto manifest_bytes = std::filesystem::file_size(dir / q::kManifestFileName);
  const long rss_start = peak_rss_kib();

  // Opening History now: the reply of "read_import_history" for a configured destination.
  q::SharedConfig config{q::AppConfig::built_in()};
  std::get<q::CopyToDirectory>(config.config.auto_import.steps.at(0)).destination_root = dir.string();
  q::SharedManifestRegistry registry;
  auto started = Clock::now();
  auto history = q::commands::read_import_history(config, registry);
  if (!history) return 1;
  const std::string history_reply = history->dump();
  const double history_ms = milliseconds_since(started);
  const std::uint64_t offset = (*history)[0]["sessions"][3]["line_offset"];

  // "Show {n} files", then the page at the middle and at the end of the list as it scrolls.
  nlohmann::ordered_json pages = nlohmann::ordered_json::object();
  for (const auto& [name, first] : {std::pair<std::string, std::uint64_t>{"first", 0},
                                    {"middle", files / 2},
                                    {"last", files > 200 ? files - 200 : 0}}) {
    started = Clock::now();
    auto page = q::commands::read_history_files(dir.string(), offset, first, 200);
    if (!page || page->size() != std::min<std::uint64_t>(200, files - first)) return 1;
    const std::string text = page->dump();
    pages[name] = {{"ms", milliseconds_since(started)}, {"reply_bytes", text.size()}};
  }
  const long rss_after_history = peak_rss_kib();

  // As it was: every session with every entry read, and sent.
  started = Clock::now();
  std::size_t whole_reply_bytes = 0;
  {
    auto sessions = q::read_manifest(dir);
    if (!sessions) return 1;
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (const auto& session : *sessions) reply.push_back(q::import_session_to_json(session));
    whole_reply_bytes = reply.dump().size();
  }
  const double whole_ms = milliseconds_since(started);

  nlohmann::ordered_json line;
  line["files"] = files;
  line["manifest_bytes"] = manifest_bytes;
  line["whole_read"] = {{"ms", whole_ms}, {"reply_bytes", whole_reply_bytes}};
  line["read_import_history"] = {{"ms", history_ms}, {"reply_bytes", history_reply.size()}};
  line["read_history_files"] = pages;
  line["peak_rss_kib"] = {
      {"start", rss_start}, {"after_history_and_pages", rss_after_history}, {"after_whole_read", peak_rss_kib()}};
  std::cout << line.dump() << "\n";
  std::filesystem::remove_all(dir);
  return 0;
}
