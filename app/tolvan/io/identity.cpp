#include "tolvan/io/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/user_config.h"

namespace tolvan {

std::string IdentityPathFor(const std::string& configPath) {
  std::string stem = configPath;
  for (const std::string_view ext : {".yaml", ".yml"}) {
    const size_t slash = stem.rfind('/');
    // Only an ending of the file's own name, and never the whole of it.
    if (stem.ends_with(ext) && stem.size() > ext.size() &&
        (slash == std::string::npos || slash + 1 < stem.size() - ext.size())) {
      stem.resize(stem.size() - ext.size());
      break;
    }
  }
  return stem + "-identity.pem";
}

quorle::Result<std::shared_ptr<const quorle::KeyPair>> LoadIdentity(config::Config& userConfig,
                                                                    const std::string& certificateOption,
                                                                    const std::string& commonName) {
  if (!certificateOption.empty()) return quorle::LoadKeyPair(certificateOption);
  if (const std::string configured = userConfig.GetIdentity(); !configured.empty()) {
    auto path = config::resolvePath(configured);
    if (!path) return quorle::Fail(path.error());
    return quorle::LoadKeyPair(*path);
  }
  const std::string path = IdentityPathFor(userConfig.Path());
  // A file already there (made by a start whose save failed, or put there
  // by the user) is taken, never written over.
  if (::access(path.c_str(), F_OK) == 0) {
    auto pair = quorle::LoadKeyPair(path);
    if (pair) userConfig.SetIdentity(path);
    return pair;
  }
  auto pem = quorle::NewSelfSignedIdentity(commonName.empty() ? "tolvan" : commonName);
  if (!pem) return quorle::Fail(pem.error());
  if (auto w = config::WritePrivateFile(path, *pem); !w) return quorle::Fail(w.error());
  auto pair = quorle::LoadKeyPair(path);
  if (pair) userConfig.SetIdentity(path);
  return pair;
}

quorle::Result<base::UniqueFd> LockConfiguration(const std::string& configPath) {
  const std::string lockPath = configPath + ".lock";
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return quorle::Fail(fmt::format("tolvan: {}: {}", lockPath, std::strerror(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return quorle::Fail(fmt::format("tolvan: {} is in use by another tolvan", configPath));
    return quorle::Fail(fmt::format("tolvan: {}: {}", lockPath, std::strerror(errno)));
  }
  return fd;
}

}  // namespace tolvan
