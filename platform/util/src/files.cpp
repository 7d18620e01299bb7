#include <cv/util/fd.hpp>
#include <cv/util/files.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace cv::util {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomPart = 6;  // mkostemp's XXXXXX

std::string temp_prefix(std::string_view file_name, std::string_view tag) {
  std::string prefix = ".";
  prefix += file_name;
  prefix += '.';
  prefix += tag;
  prefix += '-';
  return prefix;
}

bool portable_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A writer holds an exclusive lock on its copy from just after making it until the copy is renamed into
// place, so a copy that no one holds locked was left by a writer that died. A copy of a writer that
// is still at work is passed by: taking it away would fail that writer's rename.
void remove_leftovers(const fs::path& dir, std::string_view file_name, std::string_view tag, LockFile lock_file) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing{::opendir(dir.c_str()), &::closedir};
  if (!listing) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_replace_leftover(entry->d_name, file_name, tag)) found.emplace_back(entry->d_name);
  }
  const int folder = ::dirfd(listing.get());
  // Only our own plain files: anything else with a look-alike name is not ours to remove (nor to open).
  auto ours = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); };
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st)) continue;
    constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd copy{::openat(folder, name.c_str(), O_RDONLY | kOpen)};
    if (copy.get() < 0 && errno == EACCES) copy = UniqueFd{::openat(folder, name.c_str(), O_WRONLY | kOpen)};
    if (copy.get() < 0 || ::fstat(copy.get(), &st) != 0 || !ours(st)) continue;
    if (lock_file(copy.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be this file: its writer may have renamed it into place meanwhile.
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Answers of flock(2) where the file system has no locks to give.
bool locks_not_offered(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

// A fresh copy beside the target, held locked where the file system offers locks; another writer's
// clean-up may take a copy away in the moment before its lock is held, and then another one is made.
std::expected<UniqueFd, int> locked_copy(std::string& temp, const std::string& pattern, LockFile lock_file) {
  constexpr int kAttempts = 100;
  int err = 0;
  for (int i = 0; i < kAttempts; ++i) {
    temp = pattern;
    UniqueFd file{::mkostemp(temp.data(), O_CLOEXEC)};
    if (file.get() < 0) return std::unexpected(errno);
    int locked;
    while ((locked = lock_file(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && locks_not_offered(errno)) locked = 0;
    struct stat st {};
    if (locked != 0 || ::fstat(file.get(), &st) != 0) {
      err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(err);
    }
    if (st.st_nlink > 0) return file;
    err = ENOENT;
  }
  return std::unexpected(err);
}

}  // namespace

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

bool is_replace_leftover(std::string_view name, std::string_view file_name, std::string_view tag) {
  const std::string prefix = temp_prefix(file_name, tag);
  if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!portable_name_char(c)) return false;
  return true;
}

std::expected<void, ReplaceError> replace_file(const fs::path& target, std::string_view bytes,
                                               std::string_view temp_tag, mode_t mode, std::optional<FileOwner> owner,
                                               LockFile lock_file) {
  using Step = ReplaceError::Step;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string file_name = target.filename().string();
  remove_leftovers(dir, file_name, temp_tag, lock_file);

  std::string temp;
  auto made = locked_copy(temp, (dir / (temp_prefix(file_name, temp_tag) + "XXXXXX")).string(), lock_file);
  if (!made) return std::unexpected(ReplaceError{Step::Create, made.error(), dir});
  UniqueFd file = std::move(*made);
  // The lock lives as long as any descriptor of the copy: this one keeps it past the close below until
  // the rename is done.
  UniqueFd lock{::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)};
  auto abandon = [&](Step step) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{step, err, step == Step::Rename ? target : fs::path(temp)});
  };
  if (lock.get() < 0) return abandon(Step::Create);
  if (::fchmod(file.get(), mode) != 0) return abandon(Step::Mode);
  if (owner && (owner->uid != ::geteuid() || owner->gid != ::getegid())) (void)::fchown(file.get(), owner->uid, owner->gid);
  if (!write_all(file.get(), bytes)) return abandon(Step::Write);
  if (::fsync(file.get()) != 0) return abandon(Step::Flush);
  if (file.close() != 0) return abandon(Step::Write);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Step::Rename);
  // The rename is durable only once the folder is flushed.
  UniqueFd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) return std::unexpected(ReplaceError{Step::SyncFolder, errno, dir});
  return {};
}

}  // namespace cv::util
