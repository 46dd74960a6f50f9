// The listener's events: the records written to standard output, one per line,
// and the catalogue of every event and message the listener writes.
//
// An Event is a flat record of keys to values, each value a string or a double.
// Events are plain values; build them on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace listener {

class Event {
 public:
  using Value = std::variant<std::string, double>;
  using Entry = std::pair<std::string, Value>;

  explicit Event(std::string type) { set("type", std::move(type)); }

  // Sets a key, replacing an earlier value of the same key: no key occurs twice.
  Event& set(std::string_view key, Value value);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The catalogue. Every event the listener writes is made by one of these.
namespace events {
Event status();  // the model is being fetched before transcription can start
Event ready();   // the input is open
Event partial(std::string text);
Event final(std::string text, double at);
Event error(std::string message);
}  // namespace events

// Fixed messages of "error" events, and the prefixes of the composed ones.
namespace messages {
inline constexpr std::string_view kGettingModelReady = "Getting the speech model ready";
inline constexpr std::string_view kCantTranscribe = "This computer can't transcribe on device.";
inline constexpr std::string_view kNoModelForLanguage = "No speech model for this language.";
inline constexpr std::string_view kCouldntGetModel = "Couldn't get the speech model: ";
inline constexpr std::string_view kCouldntRead = "Couldn't read ";
inline constexpr std::string_view kNoAudioFormat = "No audio format for the speech model.";
inline constexpr std::string_view kNoMicrophone = "No microphone.";
inline constexpr std::string_view kCantConvert = "Can't convert the microphone's audio.";
inline constexpr std::string_view kCouldntStartMicrophone = "Couldn't start the microphone: ";
// A failure no step of the run can answer: a library that ends the process,
// memory that runs out where nothing can report it.
inline constexpr std::string_view kStopped = "The listener stopped: ";

// "Couldn't read " + path + ": " + description.
std::string couldntRead(std::string_view path, std::string_view description);
}  // namespace messages

}  // namespace listener
