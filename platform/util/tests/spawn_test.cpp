/*
 * Checks that a detached command starts with clean descriptors, whole arguments and a readable
 * error when it cannot start. A detached child has no pipe back to the test, so results travel
 * through files in a temporary folder that the test polls for. The fixture keeps inheritable
 * descriptors open meanwhile, so that a leak into the child would show.
 */
#include <cv/util/spawn.hpp>
#include <cv/testing/files.hpp>
#include <cv/testing/process.hpp>
#include <cv/testing/wait.hpp>
#include <cv/util/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Descriptor numbers the command's `ls` holds, its own handle on the listing left out.
constexpr const char* kListFds =
    "ls -l /proc/self/fd | awk '$NF !~ /^\\/proc\\/[0-9]+\\/fd$/ && $(NF-2) ~ /^[0-9]+$/ {print $(NF-2)}'";

class SpawnDetached : public ::testing::Test {
 protected:
  // Runs `script` under sh, which writes to $OUT.tmp; the result once it has been moved into place.
  std::string run(const std::string& script, cv::util::DetachedOptions options = {}) {
    const fs::path out = dir_.path() / ("out" + std::to_string(++runs_));
    // The rename within one folder makes `out` appear only once the script has finished writing,
    // so the poll on its existence never reads half a result.
    const std::string wrapped = "OUT=" + out.string() + "; { " + script + "; } > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"";
    auto started = cv::util::spawn_detached({"sh", "-c", wrapped}, options);
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    cv::test::wait_until([&] { return fs::exists(out); });
    return cv::test::read_file(out);
  }

  cv::util::TempDir dir_{"cv-spawn"};
  // Declared after dir_ because it opens its file there.
  cv::test::InheritableDescriptors held_{dir_.path()};
  int runs_ = 0;
};

TEST_F(SpawnDetached, TheChildHoldsOnlyTheStandardDescriptors) {
  EXPECT_EQ(run(kListFds), "0\n1\n2\n");
  EXPECT_EQ(run(kListFds, {.quiet = true}), "0\n1\n2\n");
}

TEST_F(SpawnDetached, QuietSendsOutputAndErrorsToDevNull) {
  // Standard output is redirected to the result file by the wrapper, so only descriptor 2 of the
  // shell can show the quiet setting.
  EXPECT_EQ(run("readlink /proc/$$/fd/2", {.quiet = true}), "/dev/null\n");
}

TEST_F(SpawnDetached, ArgumentsArriveWhole) {
  const std::string odd = "a b;$(touch pwned)&'\"\n*";
  // The second "sh" becomes $0, which makes `odd` $1 and the output path $2.
  auto started = cv::util::spawn_detached(
      {"sh", "-c", "printf '%s' \"$1\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"", "sh", odd, (dir_.path() / "arg").string()});
  ASSERT_TRUE(started) << started.error();
  cv::test::wait_until([&] { return fs::exists(dir_.path() / "arg"); });
  EXPECT_EQ(cv::test::read_file(dir_.path() / "arg"), odd);
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(SpawnDetached, AnEndedChildIsReaped) {
  const std::string pid = run("echo $$");
  ASSERT_FALSE(pid.empty());
  // Drops the newline that echo added to the pid.
  const fs::path proc = "/proc/" + pid.substr(0, pid.size() - 1);
  // A zombie keeps its /proc entry until it is waited for.
  EXPECT_TRUE(cv::test::wait_until([&] { return !fs::exists(proc); }));
}

TEST(SpawnDetachedErrors, SaysWhyNothingStarted) {
  struct Case {
    std::vector<std::string> argv;
    std::string expect;
  };
  // The explicit length 14 keeps the NUL inside the argument; built from the bare literal, the
  // string would end at "-c".
  const Case cases[] = {
      {{"cv-no-such-program-anywhere"}, "No such file or directory"},
      {{}, "No such file or directory"},
      {{"sh", std::string("-c\0touch pwned", 14)}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto started = cv::util::spawn_detached(c.argv);
    ASSERT_FALSE(started) << c.expect;
    EXPECT_EQ(started.error(), c.expect);
  }
}

}  // namespace
