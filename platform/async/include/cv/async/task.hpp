// The task and executor vocabulary shared by every async API of the program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// The executor of the calling coroutine.
inline Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

}  // namespace cv::async

// g++ 12 pitfalls inside coroutines (they compile, then crash or fail to compile):
// - a capturing lambda temporary inside a co_await expression is destroyed twice; store it in a local
//   first (`auto op = [x]{...}; co_await f(std::move(op));`);
// - a string literal or braced initializer directly inside a co_await expression fails to compile.
