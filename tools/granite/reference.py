"""An independent numpy implementation of the Granite Speech graphs, for the engine's tests.

    reference.py shaw DIR D T HEADS HEAD_DIM BLOCK N_BLOCKS R
        The conformer's block attention with Shaw relative positions on raw float files in DIR
        (ggml layout, fastest extent first): x [D, T], norm_w, norm_b [D], wq [D, H], wkv [D, 2H],
        rel [HEAD_DIM, R], wo [H, D], bo [D], index (int32, BLOCK x BLOCK, row = query) and mask
        [BLOCK, BLOCK, N_BLOCKS] (keys fastest); writes out [D, T] to DIR/out.f32.
"""
import pathlib
import sys

import numpy as np


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * w
    return y + b if b is not None else y


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def shaw_block_attn(x, w, index, mask, heads, hd, block, n_blocks, eps=1e-5):
    """x [T, D]; w holds norm_w, norm_b, wq [H, D], wkv [2H, D], rel [R, hd], wo [D, H], bo; index
    [block, block] (query, key); mask [n_blocks, block (query), block (key)]. Result [T, D]."""
    t, d = x.shape
    h = heads * hd
    y = layer_norm(x, w["norm_w"], w["norm_b"], eps)
    y = np.concatenate([y, np.zeros((n_blocks * block - t, d))])
    q = y @ w["wq"].T
    kv = y @ w["wkv"].T
    k, v = kv[:, :h], kv[:, h:]
    emb = w["rel"][index]  # [query, key, hd]
    out = np.zeros((n_blocks * block, h))
    for n in range(n_blocks):
        rows = slice(n * block, (n + 1) * block)
        qb, kb, vb = (a[rows].reshape(block, heads, hd) for a in (q, k, v))
        content = np.einsum("ihd,jhd->hij", qb, kb)
        position = np.einsum("ihd,ijd->hij", qb, emb)
        a = softmax((content + position) / np.sqrt(hd) + mask[n][None])
        out[rows] = np.einsum("hij,jhd->ihd", a, vb).reshape(block, h)
    return out[:t] @ w["wo"].T + w["bo"]


def read(path, *shape, dtype=np.float32):
    return np.fromfile(path, dtype=dtype).astype(np.float64 if dtype == np.float32 else dtype).reshape(shape)


def shaw_files(folder, d, t, heads, hd, block, n_blocks, r):
    f = pathlib.Path(folder)
    h = heads * hd
    w = {"norm_w": read(f / "norm_w.f32", d), "norm_b": read(f / "norm_b.f32", d), "wq": read(f / "wq.f32", h, d),
         "wkv": read(f / "wkv.f32", 2 * h, d), "rel": read(f / "rel.f32", r, hd), "wo": read(f / "wo.f32", d, h),
         "bo": read(f / "bo.f32", d)}
    index = read(f / "index.i32", block, block, dtype=np.int32)
    mask = read(f / "mask.f32", n_blocks, block, block)
    out = shaw_block_attn(read(f / "x.f32", t, d), w, index, mask, heads, hd, block, n_blocks)
    out.astype(np.float32).tofile(f / "out.f32")


def main(argv):
    if len(argv) == 10 and argv[1] == "shaw":
        shaw_files(argv[2], *(int(a) for a in argv[3:]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
