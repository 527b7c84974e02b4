/*
 * Builds errors as shared records that are not changed afterwards, so copying an Error copies only
 * a pointer. Wrapping composes the full text at once and stores a copy of the cause, which forms
 * the chain that Is walks. Sentinels are told apart by a number from a process-wide counter, not
 * by their text.
 */
#include "platform/errors/errors.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace talvenor::platform {
namespace {

// Starts at 1 because id 0 marks errors that are not sentinels.
std::atomic<uint64_t> next_sentinel_id{1};

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), 0, nullptr})) {}

Error Error::Sentinel(std::string text) {
  return Error(std::make_shared<Rep>(Rep{std::move(text), next_sentinel_id++, nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<Rep>(Rep{std::move(text), 0, std::make_shared<Error>(cause)}));
}

Error Error::Detail(const Error& cause, std::string_view detail) {
  std::string text = cause.message();
  text += ": ";
  text += detail;
  return Error(std::make_shared<Rep>(Rep{std::move(text), 0, std::make_shared<Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  // Plain errors all have id 0, so comparing ids would match unrelated ones. Only copies sharing
  // the same record match here.
  if (target.rep_->id == 0) return rep_ == target.rep_;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_->id == target.rep_->id) return true;
  }
  return false;
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return Error(std::move(text));
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return text;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw BadResultAccess(e);
}

}  // namespace talvenor::platform
