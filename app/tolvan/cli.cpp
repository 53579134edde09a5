#include "tolvan/cli.h"

namespace tolvan {

ParseResult ParseCommandLine(const std::vector<std::string>&) { return {}; }
std::string UsageText(const std::string& program) { return "Usage of " + program + ":\n"; }

}  // namespace tolvan
