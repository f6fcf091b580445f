#include "durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "parse_util.h"

namespace kv::autosave {
namespace {

Status failure(const std::string& what, const std::string& path, int err) {
  return Status::Error(-1, "cannot " + what + " " + path + ": " + std::strerror(err));
}

bool writeAll(int fd, const std::string& text, int* err) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void syncDirectory(const std::string& path) {
  std::string dir = dbd::dirOf(path);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The previous content stays reachable as backup: a hard link where the
// file system has them, else a durable copy.
void keepBackup(const std::string& path, const std::string& backup) {
  if (::access(path.c_str(), F_OK) != 0) return;
  ::unlink(backup.c_str());
  if (::link(path.c_str(), backup.c_str()) == 0) return;
  std::string copy;
  if (dbd::readTextFile(path, &copy)) writeDurably(backup, copy);
}

}  // namespace

Status writeDurably(const std::string& path, const std::string& text, const std::string& backup) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure("create", temp, errno);
  int err = 0;
  bool ok = writeAll(fd, text, &err);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return failure("write", temp, err);
  }
  if (!backup.empty()) keepBackup(path, backup);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return failure("rename " + temp + " to", path, err);
  }
  syncDirectory(path);
  return Status::Ok();
}

}  // namespace kv::autosave
