// Incoming voice: tunnelled packets, codec negotiation, the listener list.
#include <gtest/gtest.h>

#include "voice_fakes.h"
