// dispatch_command is the one way in for the page's commands: it looks the name up in the
// fixed command table, reads the JSON arguments in the table's order, and either runs the
// handler at once (main commands) or hands the call to a worker of the TaskRunner (task
// commands). Every handled call gets exactly one reply. Called on the main thread only;
// replies of task commands arrive on worker threads, in any order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/config_commands.h"
#include "app/import_task.h"
#include "app/managed_state.h"

namespace quarvelline {

class Autostart;
class Launcher;

// What the handlers may be given besides their JSON arguments. Must outlive every task
// command it started (its owner joins `imports.tasks` first).
struct CommandServices {
  ManagedState state;
  ImportServices imports;  // its TaskRunner also runs the task commands
  AppDataDirResolver app_data_dir;
  Autostart* autostart = nullptr;
  std::shared_ptr<Launcher> launcher;
};

// A success carries the handler's value; a rejection carries a JSON string: the text.
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;

  static Reply success(nlohmann::ordered_json value) { return Reply{true, std::move(value)}; }
  static Reply rejection(std::string text) { return Reply{false, nlohmann::ordered_json(std::move(text))}; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

using Responder = std::function<void(Reply)>;

enum class CommandRuns { Main, Task };

// Where the command runs; none for a name that is not in the table (exact, case-sensitive).
std::optional<CommandRuns> command_runs(std::string_view name);

// False for a name not in the table: `respond` is not called and `args` is not read (the
// caller rejects with command_not_found). Otherwise the call is answered through `respond`:
// before returning for a main command, later on a worker thread for a task command.
bool dispatch_command(std::string_view name, nlohmann::json args, Responder respond, CommandServices& services);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

}  // namespace quarvelline
