#pragma once
// The user's own identity: the key pair and client certificate the program
// presents to every server, and the lock that keeps a second instance off
// the same configuration file.

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "quorle/error.h"
#include "quorle/tls.h"

namespace config {
class Config;
}

namespace tolvan {

// Where a new identity goes: beside the configuration file, its name
// without a .yaml/.yml ending plus "-identity.pem" (~/.tolvan.yaml:
// ~/.tolvan-identity.pem).
std::string IdentityPathFor(const std::string& configPath);

// The key pair to present, loaded once: the -certificate file when given;
// otherwise the configuration's identity file; otherwise the file at
// IdentityPathFor(the configuration) if there is one; otherwise a new key pair and
// self-signed certificate (commonName as its subject) written to
// IdentityPathFor(the configuration) with mode 0600, atomically, and named
// in the configuration (saved by the caller). A named file that cannot be
// loaded is an error: an identity is never replaced behind the user's back.
quorle::Result<std::shared_ptr<const quorle::KeyPair>> LoadIdentity(config::Config& userConfig,
                                                                    const std::string& certificateOption,
                                                                    const std::string& commonName);

// An exclusive lock on "<configPath>.lock", held while the returned
// descriptor is open (the system lets go however the process ends). Another
// instance holding it: "tolvan: <configPath> is in use by another tolvan".
quorle::Result<base::UniqueFd> LockConfiguration(const std::string& configPath);

}  // namespace tolvan
