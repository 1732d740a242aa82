// Launcher shows a folder in the desktop's file manager. The production launcher starts a
// program (xdg-open) with the folder as its only argument and neither waits for it nor
// leaves a zombie behind. Any thread may call; tests replace it with a recording fake.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace quarvelline {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Fails with the operating system's error text when the program cannot be started.
  [[nodiscard]] virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

class ProgramLauncher final : public Launcher {
 public:
  // `program` is looked up on PATH unless it contains a '/'.
  explicit ProgramLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Starts `program folder` as a grandchild that is handed to init at once, so the caller
  // never reaps it. An exec failure in the grandchild is reported back through a pipe.
  [[nodiscard]] Status open_folder(const std::filesystem::path& folder) override;

 private:
  std::string program_;
};

}  // namespace quarvelline
