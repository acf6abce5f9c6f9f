#!/usr/bin/env python3
"""Writes the feedback cues: a start and a stop sound for each theme and the interrupted alert.

Each cue is a short synthesised tone (44.1 kHz, mono, 16-bit): the start sound rises, the stop
sound falls, and the themes differ in timbre and envelope. Usage: make_feedback_sounds.py OUT_DIR
"""
import math
import struct
import sys
import wave
from pathlib import Path

RATE = 44100

# theme: (base frequency Hz, overtone weights, decay per second, note length s)
THEMES = {
    "marimba": (660.0, (1.0, 0.0, 0.25, 0.0, 0.1), 18.0, 0.11),
    "pop": (880.0, (1.0, 0.3), 30.0, 0.07),
    "chime": (1046.5, (1.0, 0.0, 0.0, 0.35, 0.0, 0.2), 6.0, 0.16),
    "bubble": (520.0, (1.0, 0.15), 14.0, 0.10),
    "wood": (440.0, (1.0, 0.5, 0.3), 35.0, 0.08),
    "soft": (392.0, (1.0,), 8.0, 0.14),
    "arcade": (784.0, (1.0, 0.0, 0.33, 0.0, 0.2), 4.0, 0.07),
    "kalimba": (587.3, (1.0, 0.0, 0.0, 0.0, 0.3), 12.0, 0.12),
}


def note(freq, weights, decay, length, level):
    n = int(RATE * length)
    attack = int(RATE * 0.004)
    out = []
    norm = sum(weights)
    for i in range(n):
        t = i / RATE
        env = math.exp(-decay * t) * min(1.0, i / max(attack, 1))
        tail = min(1.0, (n - i) / (RATE * 0.01))
        v = sum(w * math.sin(2 * math.pi * freq * (k + 1) * t) for k, w in enumerate(weights) if w)
        out.append(level * env * tail * v / norm)
    return out


def write(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for theme, (freq, weights, decay, length) in THEMES.items():
        low = note(freq, weights, decay, length, 0.5)
        high = note(freq * 1.5, weights, decay, length, 0.5)
        write(out / f"{theme}_start.wav", low + high)
        write(out / f"{theme}_stop.wav", high + low)
    alert = []
    for _ in range(3):
        alert += note(987.8, (1.0, 0.2), 5.0, 0.12, 0.6) + [0.0] * int(RATE * 0.05)
    write(out / "interrupted.wav", alert)


if __name__ == "__main__":
    main()
