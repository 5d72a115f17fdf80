// The RTP tests' name for the shared trace capture.
#pragma once

#include "common/TestSupport.h"

using nqtest::TraceCapture;
