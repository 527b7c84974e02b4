// The process logger. Each record is "YYYY/MM/DD HH:MM:SS " (local time) + message + line feed,
// written with one write(2) to standard error and then to the sink (the node points it at its log
// ring). Threads logging at once never wait for each other's write to standard error; records up
// to PIPE_BUF bytes to a pipe, and records to a file, never mix. Never log a secret.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talvenor::platform::log {

// Receives every whole record after it went to standard error, one call at a time; once SetSink
// returns, the previous sink is called no more. Empty sink: standard error only.
using Sink = std::function<void(std::string_view record)>;
void SetSink(Sink sink);

// Standard error is the first target; tests may silence it (records still reach the sink).
void SetStderrEnabled(bool enabled);

// Logs one record; a trailing line feed is added when the message lacks one.
void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the record and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The record text Print would write for message at the current time (used by tests).
std::string FormatRecord(std::string_view message);

}  // namespace talvenor::platform::log
