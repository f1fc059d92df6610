#!/usr/bin/env python3
"""Writes notification.wav: the alert sound, two soft bell tones (16-bit mono PCM, 22,050 Hz, 0.45 s)."""
import math, os, struct, wave

RATE = 22050
# (start s, frequency Hz, length s): a rising fifth.
TONES = [(0.00, 880.0, 0.30), (0.12, 1318.5, 0.33)]
LENGTH = 0.45

def sample(t):
    value = 0.0
    for start, frequency, length in TONES:
        local = t - start
        if 0 <= local < length:
            attack = min(1.0, local / 0.005)
            decay = math.exp(-local * 9.0)
            value += 0.32 * attack * decay * (math.sin(2 * math.pi * frequency * local)
                                              + 0.25 * math.sin(4 * math.pi * frequency * local))
    return max(-1.0, min(1.0, value))

def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification.wav")
    frames = b"".join(struct.pack("<h", int(sample(i / RATE) * 32767)) for i in range(int(LENGTH * RATE)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames)

if __name__ == "__main__":
    main()
