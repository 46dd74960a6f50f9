// The JSON form of an event: one compact object, strings escaped as JSON
// requires plus every '/' as "\/", non-ASCII text as raw UTF-8, numbers in the
// shortest form that reads back to the same double. Invalid UTF-8 in a string
// becomes U+FFFD, one per maximal invalid subpart, so the line is still written.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output/event.h"

namespace listener::json {

// The event's JSON text, without a line feed; none when it has no JSON form
// (a number that is not finite).
std::optional<std::string> write(const Event& event);

}  // namespace listener::json
