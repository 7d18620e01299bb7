#include "cv/log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Counts how often it is formatted, to show that a discarded record costs no formatting.
struct Counted {
  int* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

TEST(Log, RecordsAreDiscardedWithoutFormattingWhenNoSinkIsAttached) {
  int calls = 0;
  cv::log::error("system:proxy", "Failed to {}", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cv::log::enabled(cv::log::Level::Error));
}

TEST(Log, CaptureSeesLevelTargetAndTextAtOrAboveItsLevel) {
  int calls = 0;
  {
    cv::log::Capture capture(cv::log::Level::Info);
    cv::log::debug("system:api", "below {}", Counted{&calls});
    cv::log::info("system:api", "Loading {} configured servers", 3);
    cv::log::warn("client:abc", "from {}", Counted{&calls});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, cv::log::Level::Info);
    EXPECT_EQ(records[0].target, "system:api");
    EXPECT_EQ(records[0].text, "Loading 3 configured servers");
    EXPECT_TRUE(capture.contains(cv::log::Level::Warn, "client:abc", "from counted"));
    EXPECT_EQ(calls, 1);  // the debug record was never formatted
  }
  // Once the capture ends, the sink is off again.
  EXPECT_FALSE(cv::log::enabled(cv::log::Level::Error));
}

}  // namespace

// A record written from another thread may be on its way to a capture while the capture ends.
TEST(Log, ACaptureMayEndWhileAnotherThreadWrites) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) cv::log::info("race", "{}", "a record in flight");
  });
  for (int i = 0; i < 2000; ++i) {
    cv::log::Capture capture;
    while (capture.records().empty()) std::this_thread::yield();
    for (const auto& r : capture.records()) {
      ASSERT_EQ(r.target, "race");
      ASSERT_EQ(r.text, "a record in flight");
    }
  }
  stop = true;
  writer.join();
  // The last capture took the sink with it, though a record was being written as it ended.
  EXPECT_FALSE(cv::log::enabled(cv::log::Level::Error));
}
