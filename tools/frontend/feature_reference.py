#!/usr/bin/python3
"""Reference feature front ends in numpy, written from the formulas, for checking the engine's.

  feature_reference.py mel   CONFIG.json SAMPLES OUT.f32
  feature_reference.py kaldi CONFIG.json SAMPLES OUT.f32
  feature_reference.py batch JOBS.json               (a list of {"kind", "config", "input", "output"})
  feature_reference.py wav   IN.wav OUT.f32          (16-bit PCM to float samples in [-1, 1))

SAMPLES is a file of little-endian float32 samples. CONFIG holds the front end's fields (any
missing one keeps the engine's default). The mel output is num_mels rows of frames values, band
after band; the kaldi output is rows of out_dim values. Both are little-endian float32, computed
in double precision throughout with numpy's FFT.
"""
import json
import sys
import wave

import numpy as np

MEL_DEFAULTS = dict(sample_rate=16000, num_mels=128, n_fft=512, win_length=400, hop_length=160,
                    pre_emphasis=0.97, f_min=0.0, f_max=8000.0, pad_mode="reflect",
                    window="hann_symmetric", normalize="per_feature", global_log_mel_max=1.5,
                    mel_filterbank=[], log_clamp_min=0.0, window_weights=[], ceil_frames=False)


def slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + np.log(np.maximum(f, 1e-30) / 1000.0) * 27.0 / np.log(6.4))


def slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0))


def slaney_filterbank(c):
    n_bins = c["n_fft"] // 2 + 1
    freqs = np.arange(n_bins) * c["sample_rate"] / c["n_fft"]
    corners = slaney_hz(np.linspace(slaney_mel(c["f_min"]), slaney_mel(c["f_max"]), c["num_mels"] + 2))
    left, centre, right = corners[:-2, None], corners[1:-1, None], corners[2:, None]
    rise = (freqs[None, :] - left) / (centre - left)
    fall = (right - freqs[None, :]) / (right - centre)
    tri = np.maximum(0.0, np.minimum(rise, fall))
    return (tri * (2.0 / (right - left))).astype(np.float32).astype(np.float64)


def mel_window(c):
    n_fft, win = c["n_fft"], c["win_length"]
    w = np.zeros(n_fft)
    if len(c["window_weights"]) == 0:
        denom = win if c["window"] == "hann_periodic" else win - 1
        i = np.arange(win)
        w[(n_fft - win) // 2:(n_fft - win) // 2 + win] = 0.5 - 0.5 * np.cos(2 * np.pi * i / denom) if denom > 0 else 1.0
    else:
        given = np.asarray(c["window_weights"], dtype=np.float32).astype(np.float64)[:win]
        start = 0 if c["pad_mode"] == "none" else (n_fft - win) // 2
        w[start:start + len(given)] = given
    return w


def mel(c, x):
    n_fft, hop, win, mels = c["n_fft"], c["hop_length"], c["win_length"], c["num_mels"]
    n = len(x)
    pad = c["pad_mode"] if c["pad_mode"] in ("none", "constant") else "reflect"
    norm = c["normalize"] if c["normalize"] in ("none", "per_utterance", "global") else "per_feature"
    if pad == "none":
        frames = (n - win) // hop + 1
    else:
        frames = -(-n // hop) if c["ceil_frames"] else n // hop + 1
    y = x.astype(np.float64)
    if c["pre_emphasis"] != 0:
        y = np.concatenate([y[:1], y[1:] - np.float64(np.float32(c["pre_emphasis"])) * y[:-1]])
    h = n_fft // 2
    if pad == "none":
        buf = np.concatenate([y, np.zeros(n_fft - win)])
    elif pad == "constant":
        buf = np.pad(y, h)
    else:
        buf = np.pad(y, h, mode="reflect")
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(buf[idx] * mel_window(c)[None, :], axis=1)) ** 2
    fb = (np.asarray(c["mel_filterbank"], dtype=np.float32).astype(np.float64).reshape(mels, -1)
          if len(c["mel_filterbank"]) else slaney_filterbank(c))
    energy = fb @ power.T  # mels x frames
    if norm in ("per_utterance", "global"):
        logmel = np.log10(np.maximum(energy, 1e-10))
        logmel = logmel[:, :frames - 1]
        top = logmel.max() if norm == "per_utterance" else np.float64(np.float32(c["global_log_mel_max"]))
        return (np.maximum(logmel, top - 8.0) + 4.0) / 4.0
    if c["log_clamp_min"] > 0:
        logmel = np.log(np.maximum(energy, np.float64(np.float32(c["log_clamp_min"]))))
    else:
        logmel = np.log(energy + 2.0 ** -24)
    if norm == "none":
        if pad != "none":
            logmel[:, n // hop:] = 0.0
        return logmel
    used = frames - 1 if pad == "constant" else frames
    part = logmel[:, :used]
    out = np.zeros_like(logmel)
    out[:, :used] = (part - part.mean(axis=1, keepdims=True)) / (part.std(axis=1, ddof=1, keepdims=True) + np.float64(np.float32(1e-5)))
    return out


def kaldi(c, x):
    length, shift, mels = c["frame_length"], c["frame_shift"], c["num_mels"]
    m, stride, rate = c["lfr_m"], c["lfr_n"], c["sample_rate"]
    fft = 1
    while fft < length:
        fft *= 2
    frames = (len(x) - length) // shift + 1
    s = x.astype(np.float64)[np.arange(frames)[:, None] * shift + np.arange(length)[None, :]]
    if c.get("upscale_samples", True):
        s = s * 32768.0
    s = s - s.mean(axis=1, keepdims=True)
    s = np.concatenate([s[:, :1] * (1 - 0.97), s[:, 1:] - 0.97 * s[:, :-1]], axis=1)
    window = np.array([1.0]) if length == 1 else 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(length) / (length - 1))
    power = np.abs(np.fft.rfft(s * window, n=fft, axis=1)) ** 2
    to_mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    to_hz = lambda v: 700.0 * (np.exp(v / 1127.0) - 1.0)
    lo, hi = to_mel(20.0), to_mel(rate / 2.0)
    delta = (hi - lo) / (mels + 1)
    j = np.arange(mels)[:, None]
    left, centre, right = to_hz(lo + j * delta), to_hz(lo + (j + 1) * delta), to_hz(lo + (j + 2) * delta)
    v = np.arange(fft // 2 + 1)[None, :] * rate / fft
    tri = np.where(v <= centre, (v - left) / (centre - left), (right - v) / (right - centre))
    fb = np.where((v > left) & (v < right), tri, 0.0).astype(np.float32).astype(np.float64)
    feats = np.log(np.maximum(power @ fb.T, np.finfo(np.float32).eps))
    rows = -(-frames // stride)
    pick = np.clip(np.arange(rows)[:, None] * stride + np.arange(m)[None, :] - (m - 1) // 2, 0, frames - 1)
    out = np.zeros((rows, c["out_dim"]))
    out[:, :mels * m] = feats[pick].reshape(rows, mels * m)
    if c.get("apply_cmvn", False):
        out = (out + np.asarray(c["cmvn_shift"], dtype=np.float32)) * np.asarray(c["cmvn_scale"], dtype=np.float32)
    return out


def run(kind, config, samples_path, out_path):
    x = np.fromfile(samples_path, dtype="<f4")
    out = mel({**MEL_DEFAULTS, **config}, x) if kind == "mel" else kaldi(config, x)
    np.ascontiguousarray(out, dtype="<f4").tofile(out_path)


def main(argv):
    if len(argv) == 3 and argv[1] == "batch":
        with open(argv[2]) as f:
            for job in json.load(f):
                run(job["kind"], job["config"], job["input"], job["output"])
        return
    if len(argv) == 4 and argv[1] == "wav":
        with wave.open(argv[2], "rb") as w:
            if w.getsampwidth() != 2 or w.getnchannels() != 1:
                sys.exit("expected 16-bit mono PCM")
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        (pcm.astype(np.float32) / 32768.0).astype("<f4").tofile(argv[3])
        return
    if len(argv) != 5 or argv[1] not in ("mel", "kaldi"):
        sys.exit(__doc__)
    with open(argv[2]) as f:
        config = json.load(f)
    run(argv[1], config, argv[3], argv[4])


if __name__ == "__main__":
    main(sys.argv)
