// The JSON values of the configuration records, for modules that embed a configuration in
// a larger JSON document (the page's replies and events). Keys are in declaration order;
// every field is written. Pure functions.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"

namespace quarvelline {

nlohmann::ordered_json to_json_value(const AppConfig& config);
nlohmann::ordered_json to_json_value(const PipelineConfig& pipeline);

// The argument `key` of a command's arguments, read as T (AppConfig or PipelineConfig),
// with the messages the command bridge gives:
// "invalid args `{key}` for command `{command}`: {reason}".
template <class T>
[[nodiscard]] Result<T> read_command_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const auto wrap = [&](std::string_view reason) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  };
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return wrap(fmt::format("command {} missing required key {}", command, key));
  auto value = T::from_command_arg(*it);
  if (!value) return wrap(value.error());
  return value;
}

}  // namespace quarvelline
