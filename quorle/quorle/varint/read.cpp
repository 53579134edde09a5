#include "quorle/varint/varint.h"
