#include <cv/util/fd.hpp>
#include <cv/util/files.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

void remove_leftovers(const fs::path& dir, std::string_view file_name, std::string_view tag) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing{::opendir(dir.c_str()), &::closedir};
  if (!listing) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_replace_leftover(entry->d_name, file_name, tag)) found.emplace_back(entry->d_name);
  }
  const int folder = ::dirfd(listing.get());
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only our own plain files: anything else with a look-alike name is not ours to remove.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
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
                                               std::string_view temp_tag, mode_t mode, std::optional<FileOwner> owner) {
  using Step = ReplaceError::Step;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string file_name = target.filename().string();
  remove_leftovers(dir, file_name, temp_tag);

  std::string temp = (dir / (temp_prefix(file_name, temp_tag) + "XXXXXX")).string();
  UniqueFd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.get() < 0) return std::unexpected(ReplaceError{Step::Create, errno, dir});
  auto abandon = [&](Step step) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{step, err, step == Step::Rename ? target : fs::path(temp)});
  };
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
