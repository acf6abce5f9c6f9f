"""Log-mel features exactly as the engine's front end computes them for a Parakeet model:
pre-emphasis, constant padding of n_fft/2, symmetric Hann window centred in the frame, power
spectrum, Slaney mel filterbank with area normalisation, ln(e + 2^-24), per-feature normalisation
over the first F - 1 frames and a zeroed last frame. Batched in torch for training."""
import math

import numpy as np
import torch

SAMPLE_RATE = 16000
N_FFT = 512
WIN_LENGTH = 400
HOP_LENGTH = 160
NUM_MELS = 80
PRE_EMPHASIS = 0.97
F_MIN = 0.0
F_MAX = 8000.0


def _mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3.0)
    log = 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (math.log(6.4) / 27.0)
    return np.where(f < 1000.0, lin, log)


def _mel_inv(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * math.log(6.4) / 27.0))


def _mel_points(num_mels, f_min, f_max):
    lo, hi = _mel(f_min), _mel(f_max)
    return _mel_inv(lo + (hi - lo) * np.arange(num_mels + 2, dtype=np.float64) / (num_mels + 1))


def centres(num_mels=NUM_MELS, f_min=F_MIN, f_max=F_MAX):
    """The centre frequency of each mel band, in Hz."""
    return _mel_points(num_mels, f_min, f_max)[1:-1]


def filterbank(num_mels=NUM_MELS, n_fft=N_FFT, sample_rate=SAMPLE_RATE, f_min=F_MIN, f_max=F_MAX):
    n_bins = n_fft // 2 + 1
    fk = sample_rate * np.arange(n_bins, dtype=np.float64) / n_fft
    pts = _mel_points(num_mels, f_min, f_max)
    fb = np.zeros((num_mels, n_bins), dtype=np.float64)
    for m in range(num_mels):
        up = (fk - pts[m]) / (pts[m + 1] - pts[m])
        down = (pts[m + 2] - fk) / (pts[m + 2] - pts[m + 1])
        fb[m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (pts[m + 2] - pts[m])
    return fb.astype(np.float32)


def window(n_fft=N_FFT, win_length=WIN_LENGTH):
    w = np.zeros(n_fft, dtype=np.float64)
    i = np.arange(win_length, dtype=np.float64)
    off = (n_fft - win_length) // 2
    w[off:off + win_length] = 0.5 - 0.5 * np.cos(2.0 * math.pi * i / (win_length - 1))
    return w


def hop_of(hparams):
    """A checkpoint's mel hop; checkpoints from before the hop was a setting used the 10 ms one."""
    return int(hparams.get("hop_length", HOP_LENGTH))


def frame_count(n_samples, hop_length=HOP_LENGTH):
    return n_samples // hop_length + 1


class LogMel(torch.nn.Module):
    def __init__(self, hop_length=HOP_LENGTH):
        super().__init__()
        self.hop = hop_length
        self.register_buffer("fb", torch.from_numpy(filterbank()))
        self.register_buffer("win", torch.from_numpy(window()).float())

    @torch.no_grad()
    def forward(self, audio, lengths):
        """audio [B, N] float, lengths [B] samples → features [B, num_mels, F_max], frames [B]."""
        b, n = audio.shape
        y = audio.clone()
        y[:, 1:] = audio[:, 1:] - PRE_EMPHASIS * audio[:, :-1]
        idx = torch.arange(n, device=audio.device)[None, :]
        y = torch.where(idx < lengths[:, None], y, torch.zeros_like(y))
        h = N_FFT // 2
        y = torch.nn.functional.pad(y, (h, h))
        frames = y.unfold(1, N_FFT, self.hop)  # [B, F, n_fft]
        frames_count = frame_count(lengths, self.hop)
        f_max = int(frames_count.max())
        frames = frames[:, :f_max] * self.win
        spectrum = torch.fft.rfft(frames.double(), dim=-1)
        power = (spectrum.real ** 2 + spectrum.imag ** 2).float()  # [B, F, bins]
        mel = torch.matmul(power, self.fb.t())  # [B, F, M]
        logmel = torch.log(mel + 2.0 ** -24).transpose(1, 2)  # [B, M, F]
        out = torch.zeros_like(logmel)
        for i in range(b):
            f = int(frames_count[i])
            l = f - 1
            v = logmel[i, :, :l].double()
            mean = v.mean(dim=1, keepdim=True)
            std = torch.sqrt(((v - mean) ** 2).sum(dim=1, keepdim=True) / max(l - 1, 1))
            out[i, :, :l] = ((v - mean) / (std + 9.999999747378752e-6)).float()
        return out, frames_count
