// Opening the database files that start-up itself opens (the stores that open their own files do
// not use this).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/node/node.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::node {

// The lock waits start-up uses: how long an open waits for another process's lock on the file.
inline constexpr std::chrono::milliseconds kLockWait{2000};       // most files
inline constexpr std::chrono::milliseconds kShortLockWait{1000};  // groups, channels, reports
inline constexpr std::chrono::milliseconds kNoLockWait = platform::kv::kNoLockWaitLimit;

// Opens the database file at path with mode 0600 and the given lock wait, and pushes its close
// onto ctx.cleanups ("close <path>"). Stores create their own buckets on it. The error is the
// step's fatal line: "<fatal_context>: <cause>", e.g. OpenStartupDb(ctx, ctx.flags.user_db,
// kLockWait, "user db").
platform::Result<std::shared_ptr<platform::kv::Db>> OpenStartupDb(
    NodeContext& ctx, const std::string& path, std::chrono::milliseconds lock_wait,
    std::string_view fatal_context);

}  // namespace talvenor::node
