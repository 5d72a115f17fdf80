// EchoCancellerManager: the process's single echo canceller and the "NQAECLOG" debug mode.
#pragma once

#include <optional>
#include <string>

#include "audio/aec/WebRtcEchoCanceller.h"
#include "audio/format/AudioFormat.h"

// The process's single echo canceller. No lock: the engine controller calls these under its device lock.
//
// Destroys the current canceller (finalising its files) and, when enable is true, makes a new one with
// the debug mode read from "NQAECLOG". Returns it, or null when disabled or when its set-up failed.
// A pointer from an earlier call is never valid after this call.
WebRtcEchoCanceller* GetEchoCancellerInstance(const nq::audio::AudioFormat& outputFormat,
                                              const nq::audio::AudioFormat& inputFormat, bool enable);
// Destroys the current canceller, if any.
void ReleaseEchoCancellerInstance();
// The debug mode for the value of "NQAECLOG" (nothing: the variable is missing): the decimal number at the
// start of the value, blanks before it skipped and anything after it ignored; 0 when there is none. Traced.
int EchoCancellerDebugMode(const std::optional<std::string>& value);
