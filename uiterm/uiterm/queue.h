#pragma once
// Hand-over between threads without buffering (the base library's Chan,
// shared with the protocol library): Send returns once the receiver has taken
// the item. The event loop waits on several of these at once; a queue tells
// it about a new item through a Wakeup.

#include "base/chan.h"

namespace uiterm {

using base::Wakeup;
template <class T>
using Rendezvous = base::Chan<T>;

}  // namespace uiterm
