// The one include for Asio in our code, with the project-wide completion token: failures of Asio
// operations (EOF, timeouts, operation_aborted) come back as values, never as exceptions.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace talvenor::platform {

namespace asio = boost::asio;

// co_await sock.async_read_some(buf, kUseTuple) yields std::tuple<error_code, size_t>.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace talvenor::platform
