// The process logger. Each record is "YYYY/MM/DD HH:MM:SS " (local time) + message + line feed.
// Once StartWriter was called, a caller only copies its record into a bounded in-memory queue;
// one writer thread writes what gathered to standard error (the node's standard error is often a
// file many threads would otherwise wait on) and then hands each record to the sink (the node
// points it at its log ring). Before that, and after StopWriter, each caller writes its own record
// with one write(2) and then calls the sink.
//
// Records are never dropped and never mixed: all of them go, in the one order in which they
// entered the queue (so in order per thread), to standard error and then to the sink. Writes to
// a pipe carry whole records of at most PIPE_BUF bytes each, so other writers to the same pipe
// cannot come between the bytes of one; a longer record goes in a write of its own. A caller
// waits only when the queue holds kPendingLimit bytes (until the writer made room), and on
// Flush, SetSink, Fatal and process exit (until everything logged before reached both targets).
// Records still queued when the process dies of a signal or by _exit are lost. Never log a secret.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace talvenor::platform::log {

// Bytes of records waiting for the writer beyond which a caller waits for room. A single record
// longer than this is still taken whole once the queue is empty.
inline constexpr size_t kPendingLimit = size_t{1} << 20;

// Receives every whole record after it went to standard error, one call at a time, on the writer
// thread (on the caller's while standard error is silenced). SetSink first waits until every record
// logged before the call reached the old sink; once it returns, the previous sink is called no
// more. Empty sink: standard error only.
using Sink = std::function<void(std::string_view record)>;
void SetSink(Sink sink);

// Standard error is the first target; tests may silence it. Records logged meanwhile skip the
// queue: their caller hands them to the sink itself, after everything queued before, so a sink
// has each of them by the time Print returns.
void SetStderrEnabled(bool enabled);

// Logs one record; a trailing line feed is added when the message lacks one.
void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the writer thread (once; at process exit it is stopped for good, after the queue went
// out). StopWriter waits until everything queued went out and ends the thread.
void StartWriter();
void StopWriter();

// Returns once every record logged before the call reached standard error and the sink (at once
// when called from the sink itself).
void Flush();

// Logs the record, waits until everything logged reached both targets, and ends the process with
// exit status 1.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many callers wait for room in the queue right now (used by tests).
size_t CallersWaitingForRoom();

// The record text Print would write for message at the current time (used by tests).
std::string FormatRecord(std::string_view message);

}  // namespace talvenor::platform::log
