#pragma once
// File-system chores that more than one part of the program needs done the same careful way.
#include <sys/file.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::util {

// The user's home folder: HOME when it is set and not empty, else the user database's entry.
std::optional<std::string> home_directory();

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

struct ReplaceError {
  enum class Step { Create, Mode, Write, Flush, Rename, SyncFolder };
  Step step;
  int err;                      // errno
  std::filesystem::path where;  // the temporary copy, the folder or the file, as the step concerns
};

// Replaces `target` (not a link: the caller resolves links) with `bytes`: a temporary copy
// ".<name>.<temp_tag>-XXXXXX" in the same folder with `mode`, given `owner` when that differs from ours (a
// failure to give it is not an error), flushed to disk, renamed over the file, and the folder flushed. Nothing is left behind on
// failure, except on SyncFolder, where the file has been replaced. Copies that an earlier writer of
// ours left when it was killed, owned by us, are removed first: they may hold the user's secrets. A
// copy is held locked while it is written, so that one of another writer still at work (another
// thread or program replacing the same file) is left alone; the last rename wins. Where the file system
// offers no locks (NFS without a lock daemon, some FUSE file systems), the copy is written unlocked and
// no leftover is removed, since none can be told from a live writer's.
//
// `lock_file` is how the copies are locked, flock(2) as it is; a test may stand in for a file system.
using LockFile = int (*)(int fd, int operation);
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                               std::string_view temp_tag, mode_t mode,
                                               std::optional<FileOwner> owner = std::nullopt,
                                               LockFile lock_file = ::flock);

// Whether `name` is one of the temporary copies replace_file makes for `file_name` with `tag`.
bool is_replace_leftover(std::string_view name, std::string_view file_name, std::string_view tag);

}  // namespace cv::util
