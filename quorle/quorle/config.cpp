#include "quorle/config.h"

namespace quorle {

std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

}  // namespace quorle
