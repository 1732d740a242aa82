// The text formats of the bridge between the page and the shell: the messages the page
// posts ({"kind":"invoke","cmd":…,"args":{…}}, {"kind":"ready"} and {"kind":"painted"}), the
// reply envelope it expects ({"ok":true,"value":…} or {"ok":false,"error":"text"}) and the
// script that hands an event to the page. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"

namespace quarvelline {

struct InvokeMessage {
  std::string cmd;
  nlohmann::json args;  // always an object
};
// The page's subscriptions stand.
struct ReadyMessage {};
// The page has painted its first frames.
struct PaintedMessage {};
// A message the shell cannot read; `error` is the rejection text for the page.
struct BadMessage {
  std::string error;
};
using PageMessage = std::variant<InvokeMessage, ReadyMessage, PaintedMessage, BadMessage>;

PageMessage parse_page_message(std::string_view text);

// The reply envelope as JSON text (invalid UTF-8 in texts becomes U+FFFD).
std::string reply_envelope(const Reply& reply);

// "window.__qvReceive(<name>,<payload>)" for an event whose payload is already JSON text.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace quarvelline
