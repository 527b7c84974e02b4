// The wake request a node sends to the wake gateway, and the registration rules for push tokens.
// The gateway links this header too, so both sides build the signed bytes the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::push {

inline constexpr std::string_view kPlatformFcmAndroid = "fcm-android";
inline constexpr std::string_view kPlatformApnsIos = "apns-ios";
inline constexpr std::string_view kPlatformApnsIosSandbox = "apns-ios-sandbox";

inline constexpr std::string_view kKindRequest = "request";
inline constexpr std::string_view kKindMessage = "message";

// Registration refusals, matched with Error::Is: "push: unknown platform", "push: bad token".
const platform::Error& ErrBadPlatform();
const platform::Error& ErrBadToken();

// True for "apns-ios" and "apns-ios-sandbox", whose wake requests also carry platform and kind.
bool IsApnsPlatform(std::string_view platform);

// The bytes a wake request signature covers: "token|ts", and for the APNs platforms
// "token|ts|platform|kind".
std::string WakeSigningInput(std::string_view token, int64_t ts, std::string_view platform,
                             std::string_view kind);

// Checks a client's token and platform before they are stored.
platform::Status ValidRegistration(std::string_view token, std::string_view platform);

}  // namespace talvenor::push
