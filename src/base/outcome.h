#pragma once
// A value or the one error text that reaches the interface. Native commands and
// the modules behind them report failures this way; no exception crosses the router.

#include <string>
#include <utility>
#include <variant>

namespace halvane {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  Failure failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// For work that has no value of its own.
struct Done {};
using Status = Outcome<Done>;
inline Status done() { return Done{}; }

}  // namespace halvane

// Takes the value of an Outcome-returning expression or returns its failure.
#define HALVANE_CONCAT_INNER(a, b) a##b
#define HALVANE_CONCAT(a, b) HALVANE_CONCAT_INNER(a, b)
#define HALVANE_TRY(var, expr)                                                        \
  auto HALVANE_CONCAT(var, _outcome) = (expr);                                        \
  if (!HALVANE_CONCAT(var, _outcome)) return HALVANE_CONCAT(var, _outcome).failure(); \
  auto var = std::move(HALVANE_CONCAT(var, _outcome)).value()
#define HALVANE_CHECK(expr)                                 \
  do {                                                      \
    auto halvane_status_ = (expr);                          \
    if (!halvane_status_) return halvane_status_.failure(); \
  } while (0)
