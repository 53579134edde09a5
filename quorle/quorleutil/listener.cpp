#include "quorleutil/listener.h"
