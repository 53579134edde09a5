#include "tolvan/startup.h"

namespace tolvan {

int Main(int, char**) { return 0; }

}  // namespace tolvan
