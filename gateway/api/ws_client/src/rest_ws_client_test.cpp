/*
 * Checks the text RestWsClient puts on its queue and how a send behaves when that queue is full or
 * closed. No writer task runs here: each test takes the writer's place by reading or closing the
 * receiving end itself. Sends are driven to completion with block_on, so a following try_receive
 * finds the text already queued.
 */
#include <cv/gateway/api/rest_ws_client.hpp>

#include <cv/async/async.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using cv::api::RestWsClient;
using cv::json::Value;

// Member order matters: the channel needs the runtime's executor and the client copies the
// channel's sender, so each is built after what it uses and destroyed before it.
struct Queue {
  cv::async::Runtime runtime{2};
  cv::async::ChannelPair<std::string> channel =
      cv::async::make_channel<std::string>(runtime.executor(), RestWsClient::kQueueCapacity);
  RestWsClient client{"rest-ws-42", channel.tx};
};

TEST(RestWsClient, WritesCompactTextWithMembersSortedAtEveryLevel) {
  Queue q;
  EXPECT_EQ(q.client.connection_id(), "rest-ws-42");
  auto message = Value::parse(R"({"jsonrpc":"2.0", "method":"m", "params":{"z":[{"b":1,"a":2}],"_meta":{}}})");
  auto sent = q.runtime.block_on(q.client.send_message(message));
  ASSERT_TRUE(sent);
  auto text = q.channel.rx.try_receive();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{},"z":[{"a":2,"b":1}]}})");
}

TEST(RestWsClient, FullQueueMakesTheSenderWaitAndLosesNothing) {
  Queue q;
  auto& client = q.client;
  // Fill the 32 slots; the next send has to wait for the writer.
  q.runtime.block_on([&]() -> cv::async::Task<void> {
    for (int i = 0; i < 32; ++i) {
      Value v = {{"n", i}};
      EXPECT_TRUE(co_await client.send_message(std::move(v)));
    }
  }());
  // This 33rd send is abandoned at the timeout and must leave nothing behind; the loop below sends
  // 32 again, so a leftover copy would make 81 messages.
  auto waited = q.runtime.block_on(
      cv::async::with_timeout(client.send_message(Value{{"n", 32}}), std::chrono::milliseconds(100)));
  EXPECT_FALSE(waited) << "a full queue must hold the sender, not drop or overflow";

  // With a writer draining, every later message arrives, in order.
  auto received = q.runtime.block_on([&]() -> cv::async::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    for (int i = 32; i < 80; ++i) {
      // Taking one text first frees the slot for the send below; in a single coroutine, sending to
      // the full queue first would wait forever. The loop receives 48 and the final drain the
      // other 32.
      if (auto text = q.channel.rx.try_receive()) got.push_back(*text);
      Value v = {{"n", i}};
      EXPECT_TRUE(co_await client.send_message(std::move(v)));
    }
    while (auto text = q.channel.rx.try_receive()) got.push_back(*text);
    co_return got;
  }());
  ASSERT_EQ(received.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(received[i], "{\"n\":" + std::to_string(i) + "}");
}

// Relayed notifications are written like every other message: the same numbers, and bytes that are not
// UTF-8 (only in values built by hand) replaced rather than refused.
TEST(RestWsClient, WritesWithTheGatewaysOwnWriter) {
  Queue q;
  Value message = {{"big", 1e20}, {"small", 1.5e-7}, {"whole", 2.0}, {"text", std::string("a\xff")}};
  ASSERT_TRUE(q.runtime.block_on(q.client.send_message(message)));
  auto text = q.channel.rx.try_receive();
  ASSERT_TRUE(text);
  // The lone byte 0xFF becomes U+FFFD (EF BF BD), and 2.0 keeps its fraction.
  EXPECT_EQ(*text, "{\"big\":1e20,\"small\":1.5e-7,\"text\":\"a\xEF\xBF\xBD\",\"whole\":2.0}");
  EXPECT_EQ(*text, cv::json::dump(message));
}

TEST(RestWsClient, ReportsClosedQueue) {
  Queue q;
  // The queue is empty here, so the failure can only come from the closed receiver, not from lack
  // of room.
  q.channel.rx.close();
  auto closed = q.runtime.block_on(q.client.send_message(Value{{"n", 1}}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Failed to send message: channel closed");
}

}  // namespace
