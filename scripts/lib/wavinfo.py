#!/usr/bin/env python3
"""Measures a 16-bit PCM WAV file: length, peak and RMS level, and the dominant frequency of its loudest
half second. Prints one JSON object; used by scripts/demo and the end-to-end checks."""
import json
import math
import struct
import sys
import wave


def measure(path):
    with wave.open(path, "rb") as wav:
        channels, width, rate, frames = wav.getnchannels(), wav.getsampwidth(), wav.getframerate(), wav.getnframes()
        if width != 2:
            raise ValueError("only 16-bit PCM is measured")
        raw = wav.readframes(frames)
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw)
    mono = [sum(samples[i:i + channels]) / channels for i in range(0, len(samples) - channels + 1, channels)]
    result = {"file": path, "seconds": round(len(mono) / rate, 2) if rate else 0, "rate": rate,
              "channels": channels}
    if not mono:
        return dict(result, peak_dbfs=None, rms_dbfs=None, dominant_hz=None)
    peak = max(abs(s) for s in mono)
    rms = math.sqrt(sum(s * s for s in mono) / len(mono))
    window = max(1, rate // 2)
    best_start, best_energy = 0, -1.0
    for start in range(0, max(1, len(mono) - window + 1), window // 2 or 1):
        energy = sum(s * s for s in mono[start:start + window])
        if energy > best_energy:
            best_start, best_energy = start, energy
    segment = mono[best_start:best_start + window]
    dominant, dominant_power = None, 0.0
    for hz in range(50, min(4000, rate // 2), 5):
        coefficient = 2 * math.cos(2 * math.pi * hz / rate)
        s1 = s2 = 0.0
        for x in segment:
            s1, s2 = x + coefficient * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
        if power > dominant_power:
            dominant, dominant_power = hz, power
    to_db = lambda v: round(20 * math.log10(v / 32768), 1) if v > 0 else None
    return dict(result, peak_dbfs=to_db(peak), rms_dbfs=to_db(rms), dominant_hz=dominant)


if __name__ == "__main__":
    print(json.dumps(measure(sys.argv[1])))
