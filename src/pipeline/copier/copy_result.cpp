/*
 * Turns a copy failure into one line of text, the kind's fixed wording followed by the message;
 * neither path is included.
 */
#include "pipeline/copier/copy_result.h"

namespace quarvelline {

std::string_view copy_error_kind_text(CopyErrorKind kind) {
  switch (kind) {
    case CopyErrorKind::SourceNotFound: return "source not found";
    case CopyErrorKind::DestinationCreateFailed: return "destination create failed";
    case CopyErrorKind::DestinationLocked: return "destination locked";
    case CopyErrorKind::ReadError: return "read error";
    case CopyErrorKind::WriteError: return "write error";
    case CopyErrorKind::Cancelled: return "cancelled";
  }
  // Reached only by a value that matches no enumerator, as the switch has no default.
  return "write error";
}

std::string CopyFailure::display() const {
  std::string text(copy_error_kind_text(kind));
  text += ": ";
  text += message;
  return text;
}

}  // namespace quarvelline
