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

// g++ 12 pitfalls inside coroutines:
// - a temporary object other than the awaited awaitable itself (a capturing lambda, a braced `Request{...}`,
//   a std::string built in place) inside a co_await expression can be destroyed wrongly at run time (double
//   free, free of a stack address); build it in a local first and pass the local:
//     auto req = Request{...}; auto res = co_await client.send(std::move(req));
// - a string literal or braced initializer directly inside a co_await expression fails to compile.
