/*
 * Checks which addresses may be opened and how the external opener is started. The spawning tests
 * put a stub xdg-open first on PATH; it writes its arguments and open descriptors to files beside
 * itself, and the tests read them back. The stub runs in another process, so its output has to be
 * waited for. PATH is shared by the whole process, so the tests that change it also put it back.
 */
#include <cv/shell/opener.hpp>
#include <cv/testing/files.hpp>
#include <cv/testing/process.hpp>
#include <cv/testing/wait.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

TEST(Opener, RuleAdmitsOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://corvallen.dev/docs", true}, {"http://ab", true}, {"mailto:ann@example.org", true},
      {"mailto:ab", true},
      {"http://a", false},      // one character after the prefix is not enough
      {"https:///etc", false},  // the first character must be a word character
      {"HTTPS://example.org", false}, {"file:///etc/passwd", false}, {"/etc/passwd", false},
      {"ftp://example.org", false}, {"tel:12345", false}, {"javascript:alert(1)", false},
      {" https://example.org", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::shell::opener_allows(c.url), c.allowed) << c.url;
}

class OpenerSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cv-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // It records its arguments, and the descriptors its `ls` holds apart from that listing's own.
    std::ofstream(dir_ / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.out.tmp\"\n"
           "ls -l /proc/self/fd | awk '$NF !~ /^\\/proc\\/[0-9]+\\/fd$/ && $(NF-2) ~ /^[0-9]+$/ {print $(NF-2)}' > \"$0.fds\"\n"
           "mv \"$0.out.tmp\" \"$0.out\"\n";
    std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Tests in one process share this directory name, so a leftover xdg-open.out would end the
    // next test's wait too early.
    std::filesystem::remove_all(dir_);
  }
  // What the stub received, once it has run.
  std::string recorded() {
    // The stub renames its argument file to this name as its last step, so once it exists both
    // records are complete.
    const auto out = dir_ / "xdg-open.out";
    cv::test::wait_until([&] { return std::filesystem::exists(out); });
    return cv::test::read_file(out);
  }
  // Does not wait by itself, so call recorded() first.
  std::string recorded_fds() { return cv::test::read_file(dir_ / "xdg-open.fds"); }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(OpenerSpawn, AnAllowedAddressReachesXdgOpenAsOneArgumentUntouchedByAShell) {
  const std::string url = "https://example.org/a b;$(touch pwned)&x='1'";
  ASSERT_TRUE(cv::shell::open_url(url));
  EXPECT_EQ(recorded(), "[" + url + "]");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenerSpawn, TheOpenerGetsNoneOfOurSocketsOrFiles) {
  std::expected<void, std::string> opened;
  {
    // held has to be alive while open_url starts the stub, or there would be nothing to inherit.
    const cv::test::InheritableDescriptors held(dir_);
    opened = cv::shell::open_url("https://example.org");
  }
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(recorded(), "[https://example.org]");
  EXPECT_EQ(recorded_fds(), "0\n1\n2\n");
}

TEST_F(OpenerSpawn, ARefusedAddressStartsNothingAndNamesTheRule) {
  const auto r = cv::shell::open_url("file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("file:///etc/passwd"), std::string::npos);
  EXPECT_NE(r.error().find(cv::shell::kOpenerRule), std::string::npos);
  // A later allowed call is the first thing the stub ever records.
  ASSERT_TRUE(cv::shell::open_url("mailto:ann"));
  EXPECT_EQ(recorded(), "[mailto:ann]");
}

TEST(Opener, MissingXdgOpenIsAnError) {
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  const auto r = cv::shell::open_url("https://example.org");
  ::setenv("PATH", old.c_str(), 1);
  // Asserted after PATH is restored: a failing ASSERT returns at once and would leave the bad PATH
  // to later tests.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to start xdg-open"), std::string::npos);
}

}  // namespace
