// VolumeQuantizer and LinearVolumeQuantizer: mapping between percentages and device or gain ranges.
#pragma once

#include <cstdint>

class VolumeQuantizer {
 public:
  VolumeQuantizer(int32_t min, int32_t max) : min_(min), max_(max) {}
  virtual ~VolumeQuantizer() = default;

  virtual bool IsInvalid() const { return min_ < 0 || min_ >= max_; }
  virtual int32_t Min() const { return min_; }
  virtual int32_t Max() const { return max_; }
  virtual int32_t ToPercent(int32_t value) const = 0;
  virtual int32_t FromPercent(int32_t percent) const = 0;

 private:
  int32_t min_;
  int32_t max_;
};

// Linear scale from min to max. A negative min gives an empty range (every mapping gives 0).
class LinearVolumeQuantizer : public VolumeQuantizer {
 public:
  LinearVolumeQuantizer(int32_t min, int32_t max);

  // Rounded to the nearest percent, halves up; 0..100.
  int32_t ToPercent(int32_t value) const override;
  // Truncated; min..max.
  int32_t FromPercent(int32_t percent) const override;

 private:
  int64_t range_;  // max - min, 0 when min is negative
  int64_t half_;   // (range + 1) / 2, for rounding
};
