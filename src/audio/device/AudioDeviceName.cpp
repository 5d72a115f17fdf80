// AudioDeviceName: trimming of the space character.
#include "audio/device/AudioDeviceName.h"

std::string AudioDeviceName::Trimmed() const {
  const size_t first = name_.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return name_.substr(first, name_.find_last_not_of(' ') - first + 1);
}
