"""A small FastConformer with a CTC head, laid out exactly as the engine's Parakeet family reads it:
the 8x depthwise-separable subsampling stem, conformer blocks (half-step feed-forward, relative-
position multi-head attention with the u/v biases, convolution module with a layer norm) and a 1x1
convolution as the CTC head whose last class is the blank."""
import math
import os

import torch
import torch.nn as nn
import torch.nn.functional as F


def stem_length(t, stages=3):
    for _ in range(stages):
        t = (t + 2 - 3) // 2 + 1
    return t


class Stem(nn.Module):
    def __init__(self, num_mels, channels, d_model):
        super().__init__()
        c = channels
        self.conv0 = nn.Conv2d(1, c, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.conv3 = nn.Conv2d(c, c, 1)
        self.conv5 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.conv6 = nn.Conv2d(c, c, 1)
        m = num_mels
        for _ in range(3):
            m = (m - 1) // 2 + 1
        self.freq_out = m
        self.out = nn.Linear(c * m, d_model)

    def forward(self, mel, keep_quarter=False):
        """mel [B, M, T] → [B, T', D]; with keep_quarter also the second stage's output at a quarter
        of the frame rate, [B, T/4, C * M/4], for a training-only letter loss."""
        x = mel.transpose(1, 2).unsqueeze(1)  # [B, 1, T, M]
        x = F.relu(self.conv0(x))
        x = F.relu(self.conv3(self.conv2(x)))
        quarter = x.transpose(1, 2).flatten(2) if keep_quarter else None
        x = F.relu(self.conv6(self.conv5(x)))
        b, c, t, f = x.shape
        x = self.out(x.transpose(1, 2).reshape(b, t, c * f))
        return (x, quarter) if keep_quarter else x


def rel_positions(t, d_model, device):
    """2T - 1 rows for the relative positions T - 1 down to -(T - 1)."""
    p = torch.arange(t - 1, -t, -1, device=device, dtype=torch.float32)[:, None]
    k = torch.arange(0, d_model // 2, device=device, dtype=torch.float32)
    omega = torch.exp(-2.0 * k * 9.2103405 / d_model)
    pe = torch.zeros(2 * t - 1, d_model, device=device)
    pe[:, 0::2] = torch.sin(p * omega)
    pe[:, 1::2] = torch.cos(p * omega)
    return pe


class RelPosAttention(nn.Module):
    def __init__(self, d_model, n_heads):
        super().__init__()
        self.h = n_heads
        self.dh = d_model // n_heads
        self.linear_q = nn.Linear(d_model, d_model, bias=False)
        self.linear_k = nn.Linear(d_model, d_model, bias=False)
        self.linear_v = nn.Linear(d_model, d_model, bias=False)
        self.linear_out = nn.Linear(d_model, d_model, bias=False)
        self.linear_pos = nn.Linear(d_model, d_model, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(n_heads, self.dh))
        self.pos_bias_v = nn.Parameter(torch.zeros(n_heads, self.dh))
        nn.init.xavier_uniform_(self.pos_bias_u)
        nn.init.xavier_uniform_(self.pos_bias_v)

    def forward(self, x, pos, key_mask):
        b, t, d = x.shape
        q = self.linear_q(x).view(b, t, self.h, self.dh)
        k = self.linear_k(x).view(b, t, self.h, self.dh).transpose(1, 2)
        v = self.linear_v(x).view(b, t, self.h, self.dh).transpose(1, 2)
        p = self.linear_pos(pos).view(-1, self.h, self.dh).transpose(0, 1)  # [H, 2T-1, dh]
        qu = (q + self.pos_bias_u).transpose(1, 2)
        qv = (q + self.pos_bias_v).transpose(1, 2)
        ac = torch.matmul(qu, k.transpose(-1, -2))  # [B, H, T, T]
        bd = torch.matmul(qv, p.transpose(-1, -2))  # [B, H, T, 2T-1]
        i = torch.arange(t, device=x.device)[:, None]
        j = torch.arange(t, device=x.device)[None, :]
        bd = torch.gather(bd, 3, (j + t - 1 - i).expand(b, self.h, t, t))
        scores = (ac + bd) / math.sqrt(self.dh)
        if key_mask is not None:
            scores = scores.masked_fill(~key_mask[:, None, None, :], float("-inf"))
        a = torch.softmax(scores, dim=-1)
        o = torch.matmul(a, v).transpose(1, 2).reshape(b, t, d)
        return self.linear_out(o)


class FeedForward(nn.Module):
    def __init__(self, d_model, d_ff):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ff, bias=False)
        self.linear2 = nn.Linear(d_ff, d_model, bias=False)

    def forward(self, x):
        return self.linear2(F.silu(self.linear1(x)))


class ConvModule(nn.Module):
    def __init__(self, d_model, kernel):
        super().__init__()
        self.pointwise1 = nn.Conv1d(d_model, 2 * d_model, 1, bias=False)
        self.depthwise = nn.Conv1d(d_model, d_model, kernel, padding=(kernel - 1) // 2, groups=d_model, bias=False)
        self.bn = nn.LayerNorm(d_model)  # the conv norm; a layer norm in this model
        self.pointwise2 = nn.Conv1d(d_model, d_model, 1, bias=False)

    def forward(self, x, time_mask):
        """x [B, T, D]"""
        u = F.glu(self.pointwise1(x.transpose(1, 2)), dim=1)  # [B, D, T]
        if time_mask is not None:
            u = u * time_mask[:, None, :]
        u = self.depthwise(u)
        u = self.bn(u.transpose(1, 2)).transpose(1, 2)
        u = F.silu(u)
        return self.pointwise2(u).transpose(1, 2)


class ConformerBlock(nn.Module):
    def __init__(self, d_model, n_heads, d_ff, kernel, dropout):
        super().__init__()
        self.norm_ff1 = nn.LayerNorm(d_model)
        self.ff1 = FeedForward(d_model, d_ff)
        self.norm_attn = nn.LayerNorm(d_model)
        self.attn = RelPosAttention(d_model, n_heads)
        self.norm_conv = nn.LayerNorm(d_model)
        self.conv = ConvModule(d_model, kernel)
        self.norm_ff2 = nn.LayerNorm(d_model)
        self.ff2 = FeedForward(d_model, d_ff)
        self.norm_out = nn.LayerNorm(d_model)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, pos, mask):
        x = x + 0.5 * self.drop(self.ff1(self.norm_ff1(x)))
        x = x + self.drop(self.attn(self.norm_attn(x), pos, mask))
        x = x + self.drop(self.conv(self.norm_conv(x), None if mask is None else mask.float()))
        x = x + 0.5 * self.drop(self.ff2(self.norm_ff2(x)))
        return self.norm_out(x)


class ConformerCTC(nn.Module):
    def __init__(self, hp, n_classes):
        super().__init__()
        self.hp = hp
        self.stem = Stem(hp["num_mels"], hp["subsampling_channels"], hp["d_model"])
        self.blocks = nn.ModuleList(
            ConformerBlock(hp["d_model"], hp["n_heads"], hp["d_ff"], hp["conv_kernel"], hp.get("dropout", 0.0))
            for _ in range(hp["n_layers"]))
        self.ctc = nn.Conv1d(hp["d_model"], n_classes, 1)

    def head(self, x):
        return F.log_softmax(self.ctc(x.transpose(1, 2)).transpose(1, 2), dim=-1)

    def forward(self, mel, mel_frames, inter_layer=None, letters=None):
        """mel [B, M, T] → log-probabilities [B, T', C], lengths [B]; with inter_layer also the CTC
        head's log-probabilities on that block's output (a training-only loss that gives the lower
        blocks a short gradient path); with letters (a module outside the model, so never exported)
        also letter log-probabilities on the stem's quarter-rate output."""
        x = self.stem(mel, keep_quarter=letters is not None)
        if letters is not None:
            x, quarter = x
        t = x.shape[1]
        lengths = stem_length(mel_frames)
        mask = torch.arange(t, device=mel.device)[None, :] < lengths[:, None]
        pos = rel_positions(t, self.hp["d_model"], mel.device)
        inter = None
        for k, blk in enumerate(self.blocks):
            x = blk(x, pos, mask)
            if k == inter_layer:
                inter = self.head(x)
        out = (self.head(x), lengths)
        if inter_layer is not None:
            out += (inter,)
        if letters is not None:
            out += (F.log_softmax(letters(quarter), dim=-1),)
        return out


def load_checkpoint(work, averaged, error):
    """A work folder's checkpoint; with averaged, its averaged weights in the place of the weights."""
    path = os.path.join(work, "checkpoint.pt")
    if not os.path.exists(path):
        error(f"{path} does not exist: train.py has not saved a checkpoint in {work}")
    saved = torch.load(path, map_location="cpu")
    if averaged:
        if "ema" not in saved:
            error(f"{path} has no averaged weights: it was not trained with --ema")
        saved["model"] = saved["ema"]
    return saved
