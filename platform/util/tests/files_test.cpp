#include <cv/testing/files.hpp>
#include <cv/util/files.hpp>
#include <cv/util/temp_dir.hpp>

#include <cv/util/fd.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using cv::test::read_file;
using cv::test::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(ReplaceFile, ReplacesWithTheGivenModeAndLeavesNothingBeside) {
  cv::util::TempDir dir;
  const auto target = dir.path() / "settings.json";
  write_file(target, "old");
  ASSERT_TRUE(cv::util::replace_file(target, "new", "cv", 0640));
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(ReplaceFile, AFailedRenameLeavesTheFileAndNoCopy) {
  cv::util::TempDir dir;
  const auto target = dir.path() / "busy";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto replaced = cv::util::replace_file(target, "bytes", "cv", 0600);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, cv::util::ReplaceError::Step::Rename);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"busy"});
}

// Copies a killed writer left hold the whole file, secrets included: the next write takes them away, and
// nothing that merely looks like one.
TEST(ReplaceFile, RemovesOnlyOurOwnLeftovers) {
  cv::util::TempDir dir;
  const auto target = dir.path() / "config.json";
  write_file(target, "old");
  for (const char* name : {".config.json.cv-Ab3xYz", ".config.json.cv-000000"}) write_file(dir.path() / name, "{\"KEY\":1}");
  // A copy that a writer still at work holds locked is that writer's, about to be renamed into place.
  write_file(dir.path() / ".config.json.cv-Live00", "{}");
  cv::util::UniqueFd held{::open((dir.path() / ".config.json.cv-Live00").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const std::set<std::string> kept = {
      "config.json",
      ".config.json.cv-Live00",      // held by a live writer
      ".config.json.cv-short",       // not six characters
      ".config.json.cv-Ab3xYz7",     // seven
      ".config.json.cv-ab.def",      // not from mkostemp's alphabet
      ".other.json.cv-Ab3xYz",       // another file's
      ".config.json.update-Ab3xYz",  // another writer's
      ".config.json.cv-dirABC",      // a folder
      ".config.json.cv-linkAB",      // a link, and its target stays too
      "target-of-link",
  };
  for (const auto& name : kept) {
    if (name == "config.json") continue;
    if (name == ".config.json.cv-dirABC") fs::create_directory(dir.path() / name);
    else if (name == ".config.json.cv-linkAB") fs::create_symlink(dir.path() / "target-of-link", dir.path() / name);
    else write_file(dir.path() / name, "x");
  }
  ASSERT_TRUE(cv::util::replace_file(target, "new", "cv", 0600));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), kept);
}

// Two programs (the window and a command, or two instances) may write one file at once. Each write
// must succeed, leave the whole of one writer's bytes and no copy behind; the last one wins.
TEST(ReplaceFile, ConcurrentWritersAllSucceed) {
  cv::util::TempDir dir;
  const auto target = dir.path() / "config.json";
  write_file(target, "old");
  constexpr int kWriters = 8;
  constexpr int kWrites = 40;
  std::vector<std::string> failures(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string bytes = "{\"writer\":" + std::to_string(w) + "}";
        for (int i = 0; i < kWrites && failures[w].empty(); ++i) {
          auto replaced = cv::util::replace_file(target, bytes, "cv", 0600);
          if (!replaced) failures[w] = std::strerror(replaced.error().err);
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  EXPECT_THAT(read_file(target), ::testing::MatchesRegex(R"(\{"writer":[0-7]\})"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
}

// File systems without locks (NFS with no lock daemon, some FUSE ones) answer flock with ENOLCK or
// EOPNOTSUPP: the write goes on unlocked, and a copy a killed writer left stays, as it cannot be told
// from a live writer's. Any other lock failure still fails the write and leaves the file as it was.
int lock_answer = 0;
int refusing_lock(int, int) {
  errno = lock_answer;
  return -1;
}

TEST(ReplaceFile, WithoutLocksTheWriteGoesOnUnlocked) {
  struct Case {
    int err;
    bool written;
  };
  const Case cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {ENOMEM, false}, {EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    cv::util::TempDir dir;
    const auto target = dir.path() / "claude_desktop_config.json";
    write_file(target, R"({"mcpServers":{}})");
    ::chmod(target.c_str(), 0640);
    write_file(dir.path() / ".claude_desktop_config.json.cv-Ab3xYz", "{\"KEY\":1}");
    const auto before = names_in(dir.path());
    lock_answer = c.err;
    const std::string bytes = R"({"mcpServers":{"corvallen":{}}})";
    auto replaced = cv::util::replace_file(target, bytes, "cv", 0640, std::nullopt, refusing_lock);
    EXPECT_EQ(names_in(dir.path()), before);
    if (c.written) {
      ASSERT_TRUE(replaced) << std::strerror(replaced.error().err);
      EXPECT_EQ(read_file(target), bytes);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().step, cv::util::ReplaceError::Step::Create);
      EXPECT_EQ(replaced.error().err, c.err);
      EXPECT_EQ(read_file(target), R"({"mcpServers":{}})");
    }
  }
}

TEST(ReplaceFile, LeftoverNamesTable) {
  struct Case {
    std::string_view name;
    bool ours;
  };
  const Case cases[] = {
      {".a.json.cv-XyZ019", true},   {".a.json.cv-XyZ01", false}, {"a.json.cv-XyZ019", false},
      {".a.json.cv-XyZ0_9", false},  {".b.json.cv-XyZ019", false}, {".a.json.cvXyZ0190", false},
      {".a.json.cv-XyZ019 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::util::is_replace_leftover(c.name, "a.json", "cv"), c.ours) << c.name;
}

TEST(HomeDirectory, HomeFirstThenTheUserDatabase) {
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(cv::util::home_directory(), "/some/where");
  ::setenv("HOME", "", 1);
  const auto fallback = cv::util::home_directory();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->empty());
  if (was) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
