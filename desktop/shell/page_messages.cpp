/*
 * Turns the page's text into one PageMessage and turns replies and events back into text.
 * Unreadable input comes back as a BadMessage value, so the caller has one result to inspect and
 * can send its text to the page.
 */
#include "desktop/shell/page_messages.h"

namespace quarvelline {

PageMessage parse_page_message(std::string_view text) {
  // With exceptions off, broken JSON yields a discarded value, which is not an object and so fails
  // the next check.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return BadMessage{"Malformed message from the page"};
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return BadMessage{"Malformed message from the page"};
  if (*kind == "ready") return ReadyMessage{};
  if (*kind == "painted") return PaintedMessage{};
  if (*kind != "invoke") return BadMessage{"Unknown message kind from the page"};

  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return BadMessage{"Malformed message from the page"};
  InvokeMessage invoke{cmd->get<std::string>(), nlohmann::json::object()};
  // Missing or null args leave the empty object in place, while a list such as [1] is rejected.
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return BadMessage{"Malformed message from the page"};
    invoke.args = std::move(*args);
  }
  return invoke;
}

std::string reply_envelope(const Reply& reply) {
  nlohmann::ordered_json envelope;
  envelope["ok"] = reply.ok;
  envelope[reply.ok ? "value" : "error"] = reply.value;
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // Dumping the name as JSON quotes and escapes it: name tick with payload {"n":1} ends in
  // ("tick",{"n":1}). The payload goes in as it stands, so it must already be valid JSON.
  const std::string name_json =
      nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = "window.__qvReceive&&window.__qvReceive(";
  script += name_json;
  script += ',';
  script += payload_json;
  script += ')';
  return script;
}

}  // namespace quarvelline
