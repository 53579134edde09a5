#include "config/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"

namespace config::detail {

namespace {

using base::UniqueFd;

std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the temporary file of a save that did not finish.
void discard(const std::string& tmp) { ::unlink(tmp.c_str()); }

}  // namespace

quorle::Error SysError(std::string_view op, const std::string& path, int err) {
  return quorle::Error(fmt::format("config: {} \"{}\": {}", op, path, std::generic_category().message(err)));
}

quorle::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  // Non-blocking so that a FIFO at the path cannot stall start-up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return quorle::Fail(SysError("cannot read", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return quorle::Fail(SysError("cannot examine", path, errno));
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) {
    return quorle::Fail(quorle::Error(fmt::format("config: cannot read \"{}\": not a regular file", path)));
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return quorle::Fail(SysError("cannot read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

quorle::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // truncation to some other file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return quorle::Fail(SysError("create", tmp, errno));
  // The mode given to open is cut by the umask and ignored for a file that
  // already existed; set it outright.
  if (::fchmod(fd.get(), 0600) != 0) {
    const int err = errno;
    discard(tmp);
    return quorle::Fail(SysError("set the mode of", tmp, err));
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      discard(tmp);
      return quorle::Fail(SysError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    discard(tmp);
    return quorle::Fail(SysError("flush", tmp, err));
  }
  if (const int err = fd.close(); err != 0) {
    discard(tmp);
    return quorle::Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    discard(tmp);
    return quorle::Fail(SysError(fmt::format("rename \"{}\" to", tmp), path, err));
  }
  // The rename is only durable once the directory entry is on disk.
  const std::string dir = dirOf(path);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return quorle::Fail(SysError("open the directory", dir, errno));
  // Some file systems cannot flush a directory and say so with EINVAL; the
  // rename has happened, and there is nothing better to do there.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL)
    return quorle::Fail(SysError("flush the directory", dir, errno));
  return {};
}

}  // namespace config::detail
