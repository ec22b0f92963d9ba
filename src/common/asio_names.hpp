// The short names the coroutine code uses for Boost.Asio.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using asio::ip::tcp;

// Completion token for coroutines: failures come back as an error code in a tuple, never as an exception.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace tolvane
