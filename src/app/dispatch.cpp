/*
 * Maps a command name to a handler and answers the call through the responder. dispatch_command
 * finds the table row, and serve wraps the arguments and services in a Call, runs the handler and
 * turns its Result into a Reply. A handler gathers its inputs first, returns at the first failure,
 * and then passes them to the function of the same name in the commands namespace. Main rows are
 * answered before dispatch_command returns; Task rows are answered from a TaskRunner job that
 * still refers to the services.
 */
#include "app/dispatch.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "app/autostart.h"
#include "app/commands/config_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/import_control.h"
#include "app/commands/import_start.h"
#include "app/commands/scan_commands.h"
#include "config/config_json.h"
#include "platform/process.h"

namespace quarvelline {

namespace {

using Json = nlohmann::json;
using Value = Result<nlohmann::ordered_json>;

// One call being served: the arguments and records are gathered through it, in the order
// the handler lists them, so the first failure is the one reported.
struct Call {
  std::string_view command;
  // Neither the arguments nor the services are owned: a Call lives only while its handler runs, so
  // a handler must copy whatever has to last longer.
  const Json& args;
  CommandServices& services;

  // "invalid args `{key}` for command `{command}`: {reason}"
  tl::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const {
    // The result carries only an error, so the typed readers below can return it whatever their
    // own value type is.
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  }

  // Arguments that are not an object, such as null or an array, count as having no keys. For
  // get_activity_log called with {} the text is "invalid args `count` for command
  // `get_activity_log`: command get_activity_log missing required key count". The returned pointer
  // points into args. A key that is present with the value null is found here and then fails the
  // type check of the reader.
  Result<const Json*> find(std::string_view key) const {
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) return invalid(key, fmt::format("command {} missing required key {}", command, key));
    return &*it;
  }

  Result<std::string> string(std::string_view key) const {
    auto value = find(key);
    // The error from find is already the complete text, so it is passed on without a second
    // prefix.
    if (!value) return fail(value.error());
    if (!(*value)->is_string())
      return invalid(key, fmt::format("invalid type: {}, expected a string", (*value)->type_name()));
    return (*value)->get<std::string>();
  }

  Result<bool> boolean(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean()) {
      return invalid(key, fmt::format("invalid type: {}, expected a boolean", (*value)->type_name()));
    }
    return (*value)->get<bool>();
  }

  // Only an integer from 0 to 2^64-1: the parser keeps every other number (negative, with a
  // fraction or an exponent, or too large) as a signed or floating-point number.
  Result<std::uint64_t> u64(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    const Json& json = **value;
    if (json.is_number_unsigned()) return json.get<std::uint64_t>();
    // A value built in code from a signed integer is stored as signed even when it is not
    // negative, so it is accepted here. Parsed text takes the branch above: 5 is accepted there,
    // while -1 and 2.5 fall through to "invalid value: -1, ..." and "invalid value: 2.5, ...".
    if (json.is_number_integer() && json.get<std::int64_t>() >= 0) return json.get<std::uint64_t>();
    if (json.is_number())
      return invalid(key, fmt::format("invalid value: {}, expected an unsigned integer", json.dump()));
    return invalid(key, fmt::format("invalid type: {}, expected an unsigned integer", json.type_name()));
  }

  // A managed record; it exists in every started application.
  template <class Pointer>
  Result<Pointer> record(const Pointer& pointer, std::string_view parameter) const {
    // Works for raw pointers and shared_ptr alike. A copy of the pointer is returned, so a
    // shared_ptr keeps its record alive while the handler uses it. The parameter name serves only
    // the error text.
    if (!pointer) return fail(fmt::format("state not managed for field `{}` on command `{}`", parameter, command));
    return pointer;
  }
};

// Declares `name` in the handler's own scope as the whole Result and leaves the handler on
// failure. The value is therefore read as *name, and a managed record as **name. It expands to
// several statements, so it must not be the body of an if without braces.
#define QUARVELLINE_GATHER(name, expression) \
  auto name = (expression);                  \
  if (!name) return fail(std::move(name).error())

Value get_config(const Call& call) {
  QUARVELLINE_GATHER(config, call.record(call.services.state.config, "state"));
  return commands::get_config(**config);
}

Value save_config(const Call& call) {
  // The new configuration is read before any record is looked up, so a malformed one is the
  // failure reported even when a record is absent too.
  QUARVELLINE_GATHER(new_config, read_command_arg<AppConfig>(call.args, call.command, "newConfig"));
  QUARVELLINE_GATHER(config, call.record(call.services.state.config, "state"));
  QUARVELLINE_GATHER(manager, call.record(call.services.state.import_manager, "manager"));
  QUARVELLINE_GATHER(autostart, call.record(call.services.autostart, "app"));
  ActivityLog activity = call.services.state.activity_log;
  // The callback owns its copy of the log handle and of the autostart pointer, so it holds no
  // reference to this function's locals. It runs only if and when commands::save_config calls it.
  const SyncAutostart sync = [autostart = *autostart, activity](bool start_on_boot) mutable {
    sync_autostart(*autostart, start_on_boot, activity);
  };
  return commands::save_config(*new_config, **config, **manager, activity, call.services.app_data_dir, sync);
}

Value get_activity_log(const Call& call) {
  QUARVELLINE_GATHER(count, call.u64("count"));
  return commands::get_activity_log(*count, call.services.state.activity_log);
}

Value list_devices(const Call& call) {
  QUARVELLINE_GATHER(devices, call.record(call.services.state.devices, "state"));
  return commands::list_devices(**devices);
}

Value read_import_history(const Call& call) {
  QUARVELLINE_GATHER(config, call.record(call.services.state.config, "configState"));
  QUARVELLINE_GATHER(registry, call.record(call.services.state.registry, "registryState"));
  return commands::read_import_history(**config, **registry);
}

Value read_history_files(const Call& call) {
  // The gathering order decides the error: a call lacking both destinationRoot and count is
  // refused for destinationRoot.
  QUARVELLINE_GATHER(root, call.string("destinationRoot"));
  QUARVELLINE_GATHER(line_offset, call.u64("lineOffset"));
  QUARVELLINE_GATHER(first, call.u64("first"));
  QUARVELLINE_GATHER(count, call.u64("count"));
  return commands::read_history_files(*root, *line_offset, *first, *count);
}

Value set_history_destination_hidden(const Call& call) {
  QUARVELLINE_GATHER(root, call.string("destinationRoot"));
  QUARVELLINE_GATHER(hidden, call.boolean("hidden"));
  QUARVELLINE_GATHER(registry, call.record(call.services.state.registry, "registryState"));
  return commands::set_history_destination_hidden(*root, *hidden, **registry, call.services.state.registry_path);
}

Value preview_template(const Call& call) {
  QUARVELLINE_GATHER(path_template, call.string("template"));
  QUARVELLINE_GATHER(sample_path, call.string("samplePath"));
  return commands::preview_template(*path_template, *sample_path);
}

Value open_log_folder(const Call& call) {
  QUARVELLINE_GATHER(launcher, call.record(call.services.launcher, "app"));
  return commands::open_log_folder(call.services.app_data_dir, **launcher);
}

Value check_destination_folder(const Call& call) {
  QUARVELLINE_GATHER(folder, call.string("folder"));
  // An unset HOME is passed on as empty text and does not fail the call.
  return commands::check_destination_folder(*folder, platform::environment_variable("HOME").value_or(""));
}

Value create_destination_folder(const Call& call) {
  QUARVELLINE_GATHER(folder, call.string("folder"));
  return commands::create_destination_folder(*folder);
}

Value get_pipeline_status(const Call& call) {
  QUARVELLINE_GATHER(import_id, call.u64("importId"));
  QUARVELLINE_GATHER(manager, call.record(call.services.state.import_manager, "manager"));
  return commands::get_pipeline_status(*import_id, **manager);
}

Value get_all_import_statuses(const Call& call) {
  QUARVELLINE_GATHER(manager, call.record(call.services.state.import_manager, "manager"));
  return commands::get_all_import_statuses(**manager);
}

Value cancel_import(const Call& call) {
  QUARVELLINE_GATHER(import_id, call.u64("importId"));
  QUARVELLINE_GATHER(manager, call.record(call.services.state.import_manager, "manager"));
  QUARVELLINE_GATHER(app, call.record(call.services.imports.ui, "app"));
  return commands::cancel_import(*import_id, **manager, **app);
}

Value confirm_delete(const Call& call) {
  QUARVELLINE_GATHER(import_id, call.u64("importId"));
  QUARVELLINE_GATHER(approved, call.boolean("approved"));
  QUARVELLINE_GATHER(manager, call.record(call.services.state.import_manager, "manager"));
  return commands::confirm_delete(*import_id, *approved, **manager);
}

Value start_import(const Call& call) {
  QUARVELLINE_GATHER(mount_point, call.string("mountPoint"));
  QUARVELLINE_GATHER(config, call.record(call.services.state.config, "configState"));
  // The manager and the UI reach commands::start_import inside services.imports. They are gathered
  // here only so that an absent one is refused by name before anything starts.
  QUARVELLINE_GATHER(manager, call.record(call.services.imports.manager, "manager"));
  QUARVELLINE_GATHER(devices, call.record(call.services.state.devices, "deviceState"));
  QUARVELLINE_GATHER(app, call.record(call.services.imports.ui, "app"));
  (void)manager;
  (void)app;
  QUARVELLINE_GATHER(id, commands::start_import(*mount_point, **devices, **config, call.services.imports));
  return *id;
}

Value start_organize(const Call& call) {
  QUARVELLINE_GATHER(directory, call.string("directory"));
  // No device record is gathered, unlike in start_import: the source is a directory and not a
  // detected drive.
  QUARVELLINE_GATHER(config, call.record(call.services.state.config, "configState"));
  QUARVELLINE_GATHER(manager, call.record(call.services.imports.manager, "manager"));
  QUARVELLINE_GATHER(app, call.record(call.services.imports.ui, "app"));
  (void)manager;
  (void)app;
  QUARVELLINE_GATHER(id, commands::start_organize(*directory, **config, call.services.imports));
  return *id;
}

Value scan_device(const Call& call) {
  QUARVELLINE_GATHER(mount_point, call.string("mountPoint"));
  QUARVELLINE_GATHER(devices, call.record(call.services.state.devices, "deviceState"));
  // The metadata reader is left at its default, extract_metadata; scan_directory and
  // preview_pipeline do the same.
  return commands::scan_device(*mount_point, **devices);
}

Value count_shots(const Call& call) {
  QUARVELLINE_GATHER(mount_point, call.string("mountPoint"));
  QUARVELLINE_GATHER(devices, call.record(call.services.state.devices, "deviceState"));
  return commands::count_shots(*mount_point, **devices);
}

Value scan_directory(const Call& call) {
  QUARVELLINE_GATHER(directory, call.string("directory"));
  return commands::scan_directory(*directory);
}

Value preview_pipeline(const Call& call) {
  QUARVELLINE_GATHER(config, read_command_arg<PipelineConfig>(call.args, call.command, "config"));
  QUARVELLINE_GATHER(sample_source, call.string("sampleSource"));
  QUARVELLINE_GATHER(devices, call.record(call.services.state.devices, "deviceState"));
  return commands::preview_pipeline(*config, *sample_source, **devices);
}

#undef QUARVELLINE_GATHER

// The name views a string literal and the handler is a plain function pointer, so the table can be
// constexpr. Its rows last as long as the program, and a task may keep a pointer to one.
struct Command {
  std::string_view name;
  CommandRuns runs;
  Value (*handler)(const Call&);
};

// A new command needs a handler above and a row here. A Main row holds up the calling thread until
// its handler returns, so slow work belongs in a Task row. Task handlers can run at the same time
// as Main ones and as each other, so the records they share need their locks.
constexpr std::array kCommands{
    Command{"get_config", CommandRuns::Main, &get_config},
    Command{"save_config", CommandRuns::Main, &save_config},
    Command{"get_activity_log", CommandRuns::Main, &get_activity_log},
    Command{"list_devices", CommandRuns::Main, &list_devices},
    Command{"get_pipeline_status", CommandRuns::Main, &get_pipeline_status},
    Command{"get_all_import_statuses", CommandRuns::Main, &get_all_import_statuses},
    Command{"cancel_import", CommandRuns::Main, &cancel_import},
    Command{"confirm_delete", CommandRuns::Main, &confirm_delete},
    Command{"set_history_destination_hidden", CommandRuns::Main, &set_history_destination_hidden},
    Command{"preview_template", CommandRuns::Main, &preview_template},
    Command{"open_log_folder", CommandRuns::Main, &open_log_folder},
    Command{"check_destination_folder", CommandRuns::Main, &check_destination_folder},
    Command{"create_destination_folder", CommandRuns::Main, &create_destination_folder},
    Command{"start_import", CommandRuns::Task, &start_import},
    Command{"start_organize", CommandRuns::Task, &start_organize},
    Command{"scan_device", CommandRuns::Task, &scan_device},
    Command{"count_shots", CommandRuns::Task, &count_shots},
    Command{"scan_directory", CommandRuns::Task, &scan_directory},
    Command{"preview_pipeline", CommandRuns::Task, &preview_pipeline},
    Command{"read_import_history", CommandRuns::Task, &read_import_history},
    Command{"read_history_files", CommandRuns::Task, &read_history_files},
};

// Compares names exactly, from the top; if a name stood in two rows, the first would win.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

Reply serve(const Command& command, const Json& args, CommandServices& services) {
  // The Call is a temporary that ends with this statement, so the returned value must not refer to
  // it.
  Value value = command.handler(Call{command.name, args, services});
  if (!value) return Reply::rejection(std::move(value).error());
  return Reply::success(std::move(*value));
}

}  // namespace

std::optional<CommandRuns> command_runs(std::string_view name) {
  const Command* command = find_command(name);
  if (command == nullptr) return std::nullopt;
  return command->runs;
}

bool dispatch_command(std::string_view name, nlohmann::json args, Responder respond, CommandServices& services) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (command->runs == CommandRuns::Main) {
    respond(serve(*command, args, services));
    return true;
  }
  // The job takes over the arguments and the responder, because this function's parameters are
  // gone by the time it runs. The row pointer stays valid, but the services are held by reference.
  // spawn takes a std::function, so whatever is captured here must be copyable.
  services.imports.tasks->spawn([command, args = std::move(args), respond = std::move(respond), &services] {
    respond(serve(*command, args, services));
  });
  return true;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace quarvelline
