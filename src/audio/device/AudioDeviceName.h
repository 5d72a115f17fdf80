// AudioDeviceName: a device name compared without its leading and trailing blanks.
#pragma once

#include <string>

class AudioDeviceName {
 public:
  explicit AudioDeviceName(std::string name) : name_(std::move(name)) {}
  virtual ~AudioDeviceName() = default;

  // True when the trimmed name is empty.
  virtual bool IsEmpty() const { return Trimmed().empty(); }
  // The trimmed names are byte-for-byte equal: case and inner blanks count.
  virtual bool operator==(const AudioDeviceName& other) const { return Trimmed() == other.Trimmed(); }
  virtual bool operator!=(const AudioDeviceName& other) const { return !(*this == other); }
  // The name as given.
  virtual std::string Name() const { return name_; }
  // Without leading and trailing spaces (0x20 only: tabs and other white space stay).
  virtual std::string Trimmed() const;

 private:
  std::string name_;
};
