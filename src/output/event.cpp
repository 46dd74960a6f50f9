#include "output/event.h"

#include <algorithm>

namespace listener {

Event& Event::set(std::string_view key, Value value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
  return *this;
}

namespace events {

Event status() { return Event("status").set("text", std::string(messages::kGettingModelReady)); }

Event ready() { return Event("ready"); }

Event partial(std::string text) { return Event("partial").set("text", std::move(text)); }

Event final(std::string text, double at) {
  return Event("final").set("text", std::move(text)).set("at", at);
}

Event error(std::string message) { return Event("error").set("message", std::move(message)); }

}  // namespace events

namespace messages {

std::string couldntRead(std::string_view path, std::string_view description) {
  std::string message(kCouldntRead);
  message.append(path).append(": ").append(description);
  return message;
}

}  // namespace messages
}  // namespace listener
