// The one error style of the listener: an operation that can fail returns a
// Result, holding either its value or an Error with a readable description
// (a Status when there is no value). The listener puts descriptions into its
// messages as they are.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace listener {

struct Error {
  std::string description;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace listener
