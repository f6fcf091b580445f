/*
 * Replaces a file's content through a temporary file, as three steps: the constructor opens it,
 * write adds pieces and commit publishes them. The descriptor and the first error are carried
 * between the steps. commit calls copyDurably for the backup, and copyDurably may fall back to
 * writeDurably and so to commit again; that inner call passes no backup, so the recursion ends
 * there.
 */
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

// One write call may take fewer bytes than asked: if 4096 of 10000 are taken, the next turn offers
// the remaining 5904. A return of 0 sets no errno, so it is reported as a full disk.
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

// Syncing a file does not cover its directory entry, so a rename needs this as well to survive a
// power loss.
void syncDirectory(const std::string& path) {
  std::string dir = dbd::dirOf(path);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// temp_ is built from the member path_, since the parameter has been moved from; path_ must stay
// declared before temp_.
DurableFile::DurableFile(std::string path) : path_(std::move(path)), temp_(path_ + ".tmp") {
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) status_ = failure("create", temp_, errno);
}

// fd_ is still open only if commit never got as far as closing it, so a committed file is left
// alone.
DurableFile::~DurableFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

Status DurableFile::write(const std::string& text) {
  if (!status_.ok()) return status_;
  int err = 0;
  if (!writeAll(fd_, text, &err)) {
    status_ = failure("write", temp_, err);
    return status_;
  }
  // Start the device on this piece now; the sync in commit waits for it.
  ::sync_file_range(fd_, written_, static_cast<off_t>(text.size()), SYNC_FILE_RANGE_WRITE);
  // Also the offset of the next piece: after pieces of 100 and 50 bytes, the third starts at 150.
  written_ += static_cast<long long>(text.size());
  return status_;
}

Status DurableFile::commit(const std::string& backup) {
  if (!status_.ok()) return status_;
  int err = 0;
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  bool ok = ::fsync(fd_) == 0;
  if (!ok) err = errno;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // Cleared even when close failed, so that the destructor does not close a number the process may
  // have reused.
  fd_ = -1;
  if (!ok) {
    ::unlink(temp_.c_str());
    return status_ = failure("write", temp_, err);
  }
  // The previous content stays reachable as the backup.
  if (!backup.empty() && ::access(path_.c_str(), F_OK) == 0) copyDurably(path_, backup);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    ::unlink(temp_.c_str());
    return status_ = failure("rename " + temp_ + " to", path_, err);
  }
  syncDirectory(path_);
  return status_;
}

Status writeDurably(const std::string& path, const std::string& text, const std::string& backup) {
  DurableFile file(path);
  // The result can be ignored here: a failure stays in the object and commit returns it.
  file.write(text);
  return file.commit(backup);
}

Status copyDurably(const std::string& from, const std::string& to) {
  // link refuses a name that exists, so a leftover temporary is removed before the attempt.
  const std::string temp = to + ".tmp";
  ::unlink(temp.c_str());
  if (::link(from.c_str(), temp.c_str()) != 0) {
    std::string text;
    if (!dbd::readTextFile(from, &text)) return failure("read", from, errno);
    return writeDurably(to, text);
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure("rename " + temp + " to", to, err);
  }
  syncDirectory(to);
  return Status::Ok();
}

}  // namespace kv::autosave
