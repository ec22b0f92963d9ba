// A value or a readable failure text: how every fallible operation of the bridge reports.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolvane {

// Carries either outcome of a call back to its caller without throwing. A function returns its
// value or fail(text), and both convert implicitly to Result; the caller tests the result, then
// reads the value through * or ->, or the text through error().
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Throws std::bad_variant_access when the result holds a failure, so test it first.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // No stored failure means success, so return {}; reports it.
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool has_value() const noexcept { return !failure_; }
  explicit operator bool() const noexcept { return has_value(); }
  // Call only after a failure: the optional is dereferenced unchecked, whereas std::get in the
  // primary template throws.
  const std::string& error() const { return failure_->text; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace tolvane
