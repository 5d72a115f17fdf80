// Helpers shared by the bridge client's tests.
#pragma once

#include "framework/BridgeSetup.h"

namespace nqtest {

// Local ports of one transport kind on loopback: data port and the control port after it.
inline nq::LocalPorts LoopbackPorts(int dataPort) {
  nq::LocalPorts ports;
  ports.host = "127.0.0.1";
  ports.dataPort = dataPort;
  ports.ctrlPort = dataPort + 1;
  ports.set = true;
  return ports;
}

}  // namespace nqtest
