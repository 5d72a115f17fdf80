// The registry of fuzz targets linked into the replay and seed programs.
#include "FuzzTarget.h"

namespace nq::fuzz {

std::vector<Target>& Targets() {
  static std::vector<Target> targets;
  return targets;
}

}  // namespace nq::fuzz
