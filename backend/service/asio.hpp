// The service's event loop library: Boost.Asio, the one Boost.Beast serves HTTP on, named `asio` throughout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;
