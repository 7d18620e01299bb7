/*
 * Runs the overload of storage_base_path() that takes its inputs as arguments over a table of
 * cases, so the outcome does not depend on the environment of the test run.
 */
#include "../src/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(StorageBasePath, FollowsXdgDataHomeOnlyWhenAbsoluteThenHomeThenTheUserDatabase) {
  struct Case {
    // A null pointer stands for an unset variable, and "" for one that is set but empty.
    const char* xdg;
    const char* home;
    std::optional<std::string> passwd;
    std::optional<std::string> expected;
  };
  // The first row offers two homes and expects the one from HOME. "relative" with no home must
  // give nothing, not a relative path.
  const Case cases[] = {
      {nullptr, "/home/ann", "/home/pw", "/home/ann/.local/share/com.corvallen.dev"},
      {"", "/home/ann", std::nullopt, "/home/ann/.local/share/com.corvallen.dev"},
      {"data/xdg", "/home/ann", std::nullopt, "/home/ann/.local/share/com.corvallen.dev"},
      {"/srv/xdg", "/home/ann", std::nullopt, "/srv/xdg/com.corvallen.dev"},
      {"/srv/xdg", nullptr, std::nullopt, "/srv/xdg/com.corvallen.dev"},
      {nullptr, "", "/home/pw", "/home/pw/.local/share/com.corvallen.dev"},
      {nullptr, nullptr, "/home/pw", "/home/pw/.local/share/com.corvallen.dev"},
      {"relative", nullptr, std::nullopt, std::nullopt},
      {nullptr, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = cv::app::storage_base_path(c.xdg, c.home, c.passwd);
    const std::string label = std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)");
    // A mismatch here ends the test, so `expected` is read below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << label;
    if (got) {
      EXPECT_EQ(got->string(), *c.expected) << label;
    }
  }
}

}  // namespace
