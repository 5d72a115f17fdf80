// LinearVolumeQuantizer: percent to range and back.
#include "audio/mixer/VolumeQuantizer.h"

LinearVolumeQuantizer::LinearVolumeQuantizer(int32_t min, int32_t max)
    : VolumeQuantizer(min, max),
      range_(min < 0 ? 0 : static_cast<int64_t>(max) - min),
      half_(min < 0 ? 0 : (static_cast<int64_t>(max) - min + 1) / 2) {}

// Arithmetic in 64 bits: a device range can span the whole 32-bit scale.
int32_t LinearVolumeQuantizer::ToPercent(int32_t value) const {
  if (range_ <= 0 || value <= Min()) return 0;
  if (value >= Max()) return 100;
  return static_cast<int32_t>(((static_cast<int64_t>(value) - Min()) * 100 + half_) / range_);
}

int32_t LinearVolumeQuantizer::FromPercent(int32_t percent) const {
  if (range_ <= 0) return Min() < 0 ? 0 : Min();
  if (percent <= 0) return Min();
  if (percent >= 100) return Max();
  return static_cast<int32_t>(percent * range_ / 100 + Min());
}
