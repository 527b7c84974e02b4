// Error values shared by every component. Operations that can fail return Result<T> (or Status when
// there is no value); hostile input never throws. An Error has a text, an optional wrapped cause
// and an optional sentinel identity, so callers match refusals with Is() instead of parsing text.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvenor::platform {

class Error {
 public:
  // An error without text; exists because result<T, Error>::error() needs it. Prefer a real text.
  Error() : Error(std::string()) {}

  // A plain error with this text.
  explicit Error(std::string text);

  // A sentinel: define it once, as a function-local static behind a function of the owning
  // component (`const Error& ErrStaleVersion()`), and return copies of it; Is() recognises the
  // copies and anything that wraps them. A namespace-scope constant would depend on the order of
  // static initialisation across files.
  static Error Sentinel(std::string text);

  // "context: cause"; cause stays reachable through Is() and Cause().
  static Error Wrap(std::string_view context, const Error& cause);

  // "cause: detail": the cause's text first, then what went wrong in this case; cause stays
  // reachable through Is() and Cause() as with Wrap.
  static Error Detail(const Error& cause, std::string_view detail);

  // The full text, including the texts of wrapped causes.
  const std::string& message() const { return rep_->text; }
  const char* c_str() const { return rep_->text.c_str(); }

  // True when this error, or any error it wraps, is the sentinel `target` (or a copy of it).
  bool Is(const Error& target) const;

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

 private:
  struct Rep {
    std::string text;
    uint64_t id = 0;  // non-zero for sentinels
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// printf-style construction: Errorf("node key len = %d, want %d", n, 64).
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a string; with Wrap it gives a formatted context:
// Error::Wrap(Sprintf("open db %s", path.c_str()), cause).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Thrown only when a caller reads the value of a failed Result (a programming fault).
class BadResultAccess : public std::exception {
 public:
  explicit BadResultAccess(Error e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return error_.c_str(); }

 private:
  Error error_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace talvenor::platform
