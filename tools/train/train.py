"""Trains the small CTC FastConformer on synthetic speech (espeak-ng, flite, festival). Resumable: the
features of the takes (computed once), the vocabulary and checkpoints live in --work; a cut-off run
continues from its last checkpoint. A new run can start from an exported model (--init-from), so
the shipped file is the checkpoint of the next run.

  /usr/bin/python3 tools/train/train.py --work /path/to/work --minutes 90
"""
import argparse
import copy
import json
import math
import multiprocessing
import os
import random
import sys
import time

# torch runs its own OpenMP threads; OpenBLAS threads beside them fight for the cores and make a step
# two to three times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch

import bpe
import data
import export_gguf
import frontend
import model as model_lib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import family_reference  # noqa: E402

HPARAMS = {
    "n_layers": 8, "d_model": 128, "n_heads": 4, "d_ff": 512, "conv_kernel": 9,
    "subsampling_channels": 64, "num_mels": frontend.NUM_MELS, "hop_length": frontend.HOP_LENGTH, "dropout": 0.1,
}
RENDITIONS = 3  # espeak-ng takes of each training sentence
OTHER_RENDITIONS = 1  # flite and festival takes of each
SEED = data.SEED
LETTERS = " abcdefghijklmnopqrstuvwxyz'"
STEP_SECONDS = 80  # audio in a batch
# A pause longer than this between two steps (the process stopped and continued, a machine asleep)
# counts as this much of the budget, so the learning-rate schedule does not jump ahead.
LONGEST_STEP = 60.0


def training_jobs(train_s):
    jobs = [("espeak-ng", s, SEED + i * 7 + r, False) for i, s in enumerate(train_s) for r in range(RENDITIONS)]
    for n, synth in enumerate(data.SYNTHESISERS[1:]):
        jobs += [(synth, s, SEED + 50_000_000 + 10_000_000 * n + i * 7 + r, False)
                 for i, s in enumerate(train_s) for r in range(OTHER_RENDITIONS)]
    return jobs


def feature_chunk(args):
    """Speaks a chunk of takes of one synthesiser and computes their log-mel features exactly as the
    engine's front end does (training takes augmented first, each with its own seed). Returns
    [(text, voice, test, features [frames, mels] float16) or None], seconds speaking, seconds on features."""
    jobs, hop = args
    torch.set_num_threads(1)
    mel = frontend.LogMel(hop)
    t0 = time.time()
    spoken = data.synth_jobs(jobs)
    t1 = time.time()
    out = []
    for (_, _, seed, test, *_), take in zip(jobs, spoken):
        if take is None:
            out.append(None)
            continue
        text, audio, voice = take
        x = audio.astype(np.float32) / 32768.0 if test else augment(audio, random.Random(seed + 1))
        feats, frames = mel(torch.from_numpy(x)[None, :], torch.tensor([len(x)]))
        out.append((text, voice, test, feats[0, :, : int(frames[0])].t().numpy().astype(np.float16)))
    return out, t1 - t0, time.time() - t1


def cache(work, name, jobs, hop, workers):
    """Features of the takes, computed once: NAME.feats (float16 frames of NUM_MELS one after
    another) and NAME.index.npz (offsets in frames, texts, voices, held-out flags, the hop)."""
    index = os.path.join(work, name + ".index.npz")
    if os.path.exists(index):
        if int(np.load(index)["hop"]) != hop:
            raise SystemExit(f"{index} holds features on another hop; use another work folder")
        return
    # Chunks of one synthesiser each, so the time each takes is its own.
    chunks = []
    for synth in data.SYNTHESISERS:
        mine = [j for j in jobs if j[0] == synth]
        chunks += [mine[i:i + 48] for i in range(0, len(mine), 48)]
    counts, texts, voices, tests = [], [], [], []
    seconds = {}
    t0 = time.time()
    with open(os.path.join(work, name + ".feats.part"), "wb") as out, multiprocessing.Pool(workers) as pool:
        for k, (done, t_synth, t_feats) in enumerate(pool.imap(feature_chunk, [(c, hop) for c in chunks])):
            synth = chunks[k][0][0]
            audio = sum(len(d[3]) for d in done if d is not None) * hop / frontend.SAMPLE_RATE
            s = seconds.setdefault(synth, [0.0, 0.0, 0.0, 0])
            s[0] += t_synth
            s[1] += t_feats
            s[2] += audio
            for d in done:
                if d is None:
                    continue
                s[3] += 1
                texts.append(d[0])
                voices.append(d[1])
                tests.append(d[2])
                counts.append(len(d[3]))
                out.write(d[3].tobytes())
            if k % 100 == 99:
                print(f"{name}: {len(counts)} takes in {time.time() - t0:.0f} s", flush=True)
    for synth, (t_synth, t_feats, audio, n) in sorted(seconds.items()):
        print(f"{name}: {synth}: {n} takes, {audio / 3600:.1f} h of audio; per take {1000 * t_synth / max(n, 1):.0f} ms "
              f"speaking, {1000 * t_feats / max(n, 1):.0f} ms on features (in one worker)", flush=True)
    print(f"{name}: {len(counts)} takes in {time.time() - t0:.0f} s on {workers} workers", flush=True)
    os.replace(os.path.join(work, name + ".feats.part"), os.path.join(work, name + ".feats"))
    np.savez(index + ".part.npz", offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
             texts=np.array(texts), voices=np.array(voices), is_test=np.array(tests, dtype=bool), hop=hop)
    os.replace(index + ".part.npz", index)


def prepare(work, vocab_size, hop, workers, phrases=0, more_voices=False, mixed_variants=False):
    train_s, test_s = data.split(data.sentences())
    vocab_path = os.path.join(work, "vocab.json")
    if not os.path.exists(vocab_path):
        with open(vocab_path + ".part", "w") as f:
            json.dump(bpe.train(train_s, vocab_size), f)
        os.replace(vocab_path + ".part", vocab_path)
    heldout = [("espeak-ng",) + j for j in data.heldout_jobs(test_s)] + data.other_heldout_jobs(test_s)
    cache(work, "dataset", training_jobs(train_s) + heldout, hop, workers)
    if phrases:
        cache(work, "phrases", [("espeak-ng",) + j for j in data.phrase_jobs(train_s, phrases)], hop, workers)
    if more_voices:
        cache(work, "voices", data.more_voices_jobs(train_s, train_s + test_s), hop, workers)
    if mixed_variants:
        cache(work, "variants", data.mixed_variants_jobs(train_s, train_s + test_s), hop, workers)


class Takes:
    """The cached takes of a work folder: features [frames, mels] by index, texts, voices, flags."""

    def __init__(self, work, names):
        self.parts, self.where, self.texts, self.voices, flags = [], [], [], [], []
        for p, name in enumerate(names):
            index = np.load(os.path.join(work, name + ".index.npz"))
            self.parts.append(np.memmap(os.path.join(work, name + ".feats"), dtype=np.float16, mode="r").reshape(
                -1, frontend.NUM_MELS))
            offsets = index["offsets"]
            self.where += [(p, int(a), int(b)) for a, b in zip(offsets[:-1], offsets[1:])]
            self.texts += [str(t) for t in index["texts"]]
            self.voices += [str(v) for v in index["voices"]]
            flags.append(index["is_test"])
        self.is_test = np.concatenate(flags)
        self.lengths = np.array([b - a for _, a, b in self.where], dtype=np.int64)

    def features(self, i):
        p, a, b = self.where[i]
        return self.parts[p][a:b]

    def synthesiser(self, i):
        return self.voices[i].split()[0]


def load(work, phrases=False, more_voices=False, mixed_variants=False):
    return Takes(work, ["dataset"] + (["phrases"] if phrases else []) + (["voices"] if more_voices else [])
                 + (["variants"] if mixed_variants else []))


def augment(x, rng):
    x = x.astype(np.float32) / 32768.0
    lead, tail = rng.randint(0, 4800), rng.randint(0, 4800)
    x = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    x *= 10 ** (rng.uniform(-8, 6) / 20)
    if rng.random() < 0.6:
        rms = math.sqrt(float(np.mean(x ** 2)) + 1e-12)
        snr = rng.uniform(12, 40)
        noise = np.random.default_rng(rng.randint(0, 1 << 30)).standard_normal(len(x)).astype(np.float32)
        if rng.random() < 0.5:  # brown-ish noise
            noise = np.cumsum(noise)
            noise -= np.convolve(noise, np.ones(64) / 64, mode="same")
        noise *= rms / (math.sqrt(float(np.mean(noise ** 2))) + 1e-12) * 10 ** (-snr / 20)
        x = x + noise
    return np.clip(x, -1.0, 1.0)


def batches(indices, lengths, max_frames, jitter, rng):
    """Batches of takes of about one length (sorted with a little jitter, so batches differ from
    epoch to epoch), each at most max_frames once padded, in random order."""
    order = sorted(indices, key=lambda i: lengths[i] + rng.randint(0, jitter))
    out, cur, cur_max = [], [], 0
    for i in order:
        m = max(cur_max, lengths[i])
        if cur and m * (len(cur) + 1) > max_frames:
            out.append(cur)
            cur, m = [], lengths[i]
        cur.append(i)
        cur_max = m
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def collate(idx, takes, tok):
    """Padded features [B, mels, F], frames [B] and the targets of the takes idx."""
    frames = torch.tensor([int(takes.lengths[i]) for i in idx])
    feats = torch.zeros(len(idx), frontend.NUM_MELS, int(frames.max()))
    for k, i in enumerate(idx):
        feats[k, :, : frames[k]] = torch.from_numpy(takes.features(i).astype(np.float32)).t()
    return feats, frames, [torch.tensor(tok.encode(takes.texts[i])) for i in idx]


def spec_augment(feats, frames, rng, freq_masks, freq_width, time_masks, time_width):
    """Zeroes (the normalised features' mean) a few bands of mels and a few runs of frames of each
    take, in place: a model that cannot count on every band and frame being there learns sounds
    rather than the training voices' exact spectra. Time masks are each at most time_width of the
    take's own frames, so short takes keep most of what they say."""
    n_mels = feats.shape[1]
    for k in range(feats.shape[0]):
        n = int(frames[k])
        for _ in range(freq_masks):
            w = rng.randint(0, min(freq_width, n_mels))
            f0 = rng.randint(0, n_mels - w)
            feats[k, f0:f0 + w, :n] = 0.0
        longest = int(time_width * n)
        for _ in range(time_masks if longest > 0 else 0):
            w = rng.randint(0, longest)
            t0 = rng.randint(0, n - w)
            feats[k, :, t0:t0 + w] = 0.0
    return feats


def mel_warp(feats, frames, rng, most):
    """Moves each take's spectrum along frequency by a factor within 1 ± most, in place, as a longer
    or shorter vocal tract moves a voice's formants: the voices the model never heard differ from
    the training ones most in where their formants lie. Each band takes the value the features have
    at its centre frequency times the factor (interpolated between bands; the top band past 8 kHz)."""
    hz = frontend.centres(feats.shape[1])
    band = np.arange(len(hz), dtype=np.float64)
    for k in range(feats.shape[0]):
        src = np.interp(hz * rng.uniform(1 - most, 1 + most), hz, band)
        lo = np.minimum(np.floor(src).astype(np.int64), len(hz) - 2)
        w = torch.from_numpy((src - lo).astype(np.float32))[:, None]
        lo = torch.from_numpy(lo)
        n = int(frames[k])
        take = feats[k, :, :n]
        feats[k, :, :n] = (1 - w) * take[lo] + w * take[lo + 1]
    return feats


def greedy(logp, lengths, blank):
    out = []
    for b in range(logp.shape[0]):
        ids = logp[b, : lengths[b]].argmax(-1).tolist()
        seq, prev = [], -1
        for k in ids:
            if k != prev and k != blank:
                seq.append(k)
            prev = k
        out.append(seq)
    return out


def wer(refs, hyps):
    err = total = 0
    for r, h in zip(refs, hyps):
        r, h = r.split(), h.split()
        d = list(range(len(h) + 1))
        for i in range(1, len(r) + 1):
            prev, d[0] = d[0], i
            for j in range(1, len(h) + 1):
                cur = d[j]
                d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
                prev = cur
        err += d[len(h)]
        total += len(r)
    return err / max(total, 1)


def evaluate(net, takes, idx, tok, blank):
    """Word error rate of the takes idx, over all and for each synthesiser, with a few examples."""
    net.eval()
    refs, hyps = {}, {}
    order = sorted(idx, key=lambda i: takes.lengths[i])
    with torch.no_grad():
        for chunk in [order[i:i + 32] for i in range(0, len(order), 32)]:
            feats, frames, _ = collate(chunk, takes, tok)
            logp, out_lens = net(feats, frames)
            for i, seq in zip(chunk, greedy(logp, out_lens, blank)):
                for key in ("all", takes.synthesiser(i)):
                    refs.setdefault(key, []).append(takes.texts[i])
                    hyps.setdefault(key, []).append(tok.decode(seq))
    net.train()
    return {k: wer(refs[k], hyps[k]) for k in refs}, list(zip(refs.get("espeak-ng", []), hyps.get("espeak-ng", [])))[:2]


def figures(w):
    return " ".join(f"{k} {v:.3f}" for k, v in sorted(w.items()))


def init_from(path, hparams):
    """The hyper-parameters, the weights (dequantised) and the vocabulary of an exported model."""
    weights = family_reference.load("parakeet").Weights(path)
    kv = weights.kv
    e = "stt.parakeet.encoder."
    hp = dict(hparams, hop_length=int(kv["stt.frontend.hop_length"]),
              **{k: int(kv[e + k]) for k in ("n_layers", "d_model", "n_heads", "d_ff", "conv_kernel", "subsampling_channels")})
    state = {key: torch.from_numpy(weights(name).astype(np.float32)) for name, key, _ in export_gguf.layout(hp["n_layers"])}
    return hp, state, list(kv["tokenizer.ggml.tokens"])


def repeat_blocks(hparams, state, times):
    """A model as deep as times the blocks, each block of state repeated that many times in a row:
    a deeper model that starts out near what the shallower one had learnt."""
    hp = dict(hparams, n_layers=hparams["n_layers"] * times)
    out = {}
    for key, value in state.items():
        if key.startswith("blocks."):
            _, layer, rest = key.split(".", 2)
            for r in range(times):
                out[f"blocks.{int(layer) * times + r}.{rest}"] = value.clone()
        else:
            out[key] = value
    return hp, out


def padded(value, into):
    """into, a larger tensor, with value in its leading slice."""
    into[tuple(slice(0, n) for n in value.shape)] = value
    return into


def widen_ff(fresh, old):
    """The weights of a model with wider feed-forward layers from those of a narrower one: the old
    hidden units keep their weights, the new ones take fresh input weights and zero output weights,
    so the wider model starts out computing exactly what the narrower one did."""
    out = {}
    for key, value in old.items():
        if fresh[key].shape == value.shape:
            out[key] = value
            continue
        out[key] = padded(value, torch.zeros_like(fresh[key]) if key.endswith(".linear2.weight") else fresh[key].clone())
    return out


def widen_moments(opt_state, net):
    """The optimiser's moments padded with zeros to the shapes of the widened parameters."""
    for i, p in enumerate(net.parameters()):
        for name, m in opt_state["state"].get(i, {}).items():
            if torch.is_tensor(m) and m.dim() and m.shape != p.shape:
                opt_state["state"][i][name] = padded(m, torch.zeros_like(p))
    return opt_state


class Clock:
    """Seconds of training, with a pause between two steps counted as LONGEST_STEP at most."""

    def __init__(self, elapsed):
        self.elapsed, self.last = elapsed, time.time()

    def tick(self):
        now = time.time()
        self.elapsed += min(now - self.last, LONGEST_STEP)
        self.last = now
        return self.elapsed


def save(path, net, opt, state, hparams, n_classes, ema=None):
    saved = {"model": net.state_dict(), "opt": opt.state_dict(), "state": state, "hparams": hparams,
             "n_classes": n_classes}
    if ema is not None:
        saved["ema"] = ema.state_dict()
    torch.save(saved, path + ".tmp")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--minutes", type=float, default=90)
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--workers", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                    help="processes that speak the takes and compute their features, once per work folder")
    ap.add_argument("--init-from", metavar="FILE.gguf",
                    help="a new run starts from the weights of an exported model, with a fresh optimiser")
    ap.add_argument("--repeat-blocks", type=int, default=1, metavar="N",
                    help="with --init-from: a model N times as deep, each block of the file repeated N times")
    ap.add_argument("--widen-ff", type=int, default=0, metavar="N",
                    help="N hidden units in each feed-forward layer: the model's own keep their weights, the "
                         "new ones start with no effect (with --init-from, or on resume)")
    ap.add_argument("--lr", type=float, default=2e-3, help="peak learning rate")
    ap.add_argument("--warmup", type=int, help="warm-up steps (400; 100 from --init-from)")
    ap.add_argument("--eval-minutes", type=float, default=10, help="minutes between held-out figures")
    ap.add_argument("--dropout", type=float, default=HPARAMS["dropout"])
    ap.add_argument("--inter-ctc", type=float, default=0.0,
                    help="weight of the CTC loss on the middle block's output (0: none)")
    ap.add_argument("--short-minutes", type=float, default=0,
                    help="minutes at the start of the budget that train on short sentences only")
    ap.add_argument("--short-words", type=int, default=5, help="the most words of a short sentence")
    ap.add_argument("--phrases", type=int, default=0,
                    help="also train on this many spoken runs of one to three words")
    ap.add_argument("--more-voices", action="store_true",
                    help="also train on the wider voices' takes: every training sentence once more by each "
                         "synthesiser and WordNet's example sentences, with more variants, speeds and resampling")
    ap.add_argument("--mixed-variants", action="store_true",
                    help="also train on every training sentence and WordNet's example sentences once more by "
                         "espeak-ng, each with a variant whose formants and settings are drawn one by one from "
                         "the training variants")
    ap.add_argument("--letter-ctc", type=float, default=0.0,
                    help="weight of a letter CTC loss on the stem's quarter-rate output (0: none)")
    # The frame rate and the vocabulary go together: a take needs a few frames per piece for the
    # CTC alignment, and each piece must be frequent enough to learn soon. The 8x stem over a 10 ms
    # hop gives 80 ms frames, too coarse for frequent small pieces; over a 5 ms hop (--hop 80) it
    # gives 40 ms frames, where the 28 letters (--vocab 28) fit and are learnt within 500 steps.
    ap.add_argument("--freq-masks", type=int, default=0, help="bands of mels masked in each training take")
    ap.add_argument("--freq-width", type=int, default=15, help="the most mels in one masked band")
    ap.add_argument("--time-masks", type=int, default=0, help="runs of frames masked in each training take")
    ap.add_argument("--time-width", type=float, default=0.05, help="the longest masked run, as a share of the take")
    ap.add_argument("--mel-warp", type=float, default=0.0,
                    help="the most each training take's spectrum is stretched or squeezed along frequency (0.1: ±10%%)")
    ap.add_argument("--hop", type=int, default=frontend.HOP_LENGTH, help="mel hop in samples")
    ap.add_argument("--vocab", type=int, default=1024, help="pieces in a new work folder's vocabulary")
    ap.add_argument("--new-budget", action="store_true",
                    help="on resume, count --minutes from now: the learning-rate schedule starts again")
    ap.add_argument("--ema", type=float, default=0.0, metavar="DECAY",
                    help="also keep an exponential moving average of the weights, each step's weight 1 - DECAY "
                         "(0.999: about the last 1,000 steps); evaluated beside them and saved as the checkpoint's "
                         "\"ema\" (0: none)")
    args = ap.parse_args()
    if not 0 <= args.mel_warp < 1:
        ap.error("--mel-warp must be at least 0 and below 1 (a factor of 1 - F must stay above 0)")
    if not 0 <= args.ema < 1:
        ap.error("--ema must be at least 0 and below 1")
    os.makedirs(args.work, exist_ok=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    ckpt = os.path.join(args.work, "checkpoint.pt")
    saved = torch.load(ckpt) if os.path.exists(ckpt) else None
    hparams = dict(HPARAMS, dropout=args.dropout, hop_length=args.hop)
    if saved is not None:
        hparams = saved["hparams"]
    elif args.init_from:
        hparams, start_weights, start_vocab = init_from(args.init_from, hparams)
        if args.repeat_blocks > 1:
            hparams, start_weights = repeat_blocks(hparams, start_weights, args.repeat_blocks)
    widened = args.widen_ff > hparams["d_ff"]
    if widened:
        print(f"feed-forward layers widened from {hparams['d_ff']} to {args.widen_ff} hidden units", flush=True)
        hparams = dict(hparams, d_ff=args.widen_ff)
    prepare(args.work, args.vocab, hparams["hop_length"], args.workers, args.phrases, args.more_voices,
            args.mixed_variants)
    takes = load(args.work, phrases=args.phrases > 0, more_voices=args.more_voices, mixed_variants=args.mixed_variants)
    tok = bpe.Tokenizer.load(os.path.join(args.work, "vocab.json"))
    n_classes = len(tok.vocab) + 1
    blank = n_classes - 1
    train_idx = [i for i in range(len(takes.texts)) if not takes.is_test[i]]
    test_idx = [i for i in range(len(takes.texts)) if takes.is_test[i]]
    # The periodic figures: the first held-out takes of each synthesiser.
    by_synth = {}
    for i in test_idx:
        by_synth.setdefault(takes.synthesiser(i), []).append(i)
    periodic = [i for synth, ids in sorted(by_synth.items()) for i in ids[: 100 if synth == "espeak-ng" else 50]]
    print(f"{len(train_idx)} train, {len(test_idx)} test takes "
          f"({', '.join(f'{k} {len(v)}' for k, v in sorted(by_synth.items()))}), {len(tok.vocab)} pieces", flush=True)

    net = model_lib.ConformerCTC(hparams, n_classes)
    print(f"{sum(p.numel() for p in net.parameters()) / 1e6:.2f} M parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=1e-3)
    ctc = torch.nn.CTCLoss(blank=blank, zero_infinity=True)
    letter_ctc = torch.nn.CTCLoss(blank=len(LETTERS), zero_infinity=True)
    state = {"step": 0, "epoch": 0, "elapsed": 0.0, "history": []}
    if saved is not None:
        if widened:
            saved["model"] = widen_ff(net.state_dict(), saved["model"])
            saved["opt"] = widen_moments(saved["opt"], net)
        net.load_state_dict(saved["model"])
        opt.load_state_dict(saved["opt"])
        state = saved["state"]
        print(f"resumed at step {state['step']}", flush=True)
    elif args.init_from:
        if start_vocab != tok.vocab:
            # The pieces both vocabularies have (the letters, say) and the blank keep their rows of
            # the head, so the model spells as before while it learns the new pieces.
            weight, bias = net.ctc.weight.detach().clone(), net.ctc.bias.detach().clone()
            old_row = {p: i for i, p in enumerate(start_vocab)}
            kept = [(i, old_row[p]) for i, p in enumerate(tok.vocab) if p in old_row] + [(blank, len(start_vocab))]
            for new_i, old_i in kept:
                weight[new_i] = start_weights["ctc.weight"][old_i].reshape(weight[new_i].shape)
                bias[new_i] = start_weights["ctc.bias"][old_i].reshape(bias[new_i].shape)
            start_weights["ctc.weight"], start_weights["ctc.bias"] = weight, bias
            print(f"{args.init_from} has another vocabulary: {len(kept) - 1} of its pieces and the blank keep their "
                  f"rows of the CTC head, the other {n_classes - len(kept)} start afresh", flush=True)
        if widened:
            start_weights = widen_ff(net.state_dict(), start_weights)
        missing = net.load_state_dict(start_weights, strict=False).missing_keys
        if missing:
            print(f"not in {args.init_from}, so initialised afresh: {', '.join(missing)}", flush=True)
        state["init_from"] = os.path.basename(args.init_from)
        print(f"started from {args.init_from}", flush=True)
    ema = None
    if args.ema > 0:
        # Starts as the weights themselves; a run resumed keeps averaging where it was.
        ema = copy.deepcopy(net)
        if saved is not None and "ema" in saved:
            ema.load_state_dict(widen_ff(net.state_dict(), saved["ema"]) if widened else saved["ema"])
        ema_params, net_params = list(ema.parameters()), list(net.parameters())
    letters = None
    optimisers = [opt]
    if args.letter_ctc > 0:
        quarter_width = hparams["subsampling_channels"] * int(model_lib.stem_length(torch.tensor(hparams["num_mels"]), 2))
        letters = torch.nn.Linear(quarter_width, len(LETTERS) + 1)
        # An optimiser of its own: the head is never exported or saved, so checkpoints keep their form.
        optimisers.append(torch.optim.AdamW(letters.parameters(), lr=args.lr, betas=(0.9, 0.98)))

    budget = args.minutes * 60
    warmup = args.warmup or (100 if state.get("init_from") else 400)
    if args.new_budget:
        state["elapsed_before"] = state.get("elapsed_before", 0.0) + state["elapsed"]
        state["elapsed"] = 0.0
    clock = Clock(state["elapsed"])
    last_save = last_eval = time.time()
    recent, spent, window_start, window_steps = [], {"data": 0.0, "forward": 0.0, "backward": 0.0}, time.time(), 0
    short_rng = random.Random(SEED)
    max_frames = STEP_SECONDS * frontend.SAMPLE_RATE // hparams["hop_length"]
    jitter = frontend.SAMPLE_RATE // 2 // hparams["hop_length"]
    # Short sentences first: with few pieces in a take, CTC finds which sound is which piece sooner.
    short_idx = [i for i in train_idx if len(takes.texts[i].split()) <= args.short_words]
    short_until = args.short_minutes * 60
    while clock.tick() < budget:
        in_short = clock.elapsed < short_until
        if in_short:
            todo = batches(short_idx, takes.lengths, max_frames, jitter, short_rng)
        else:
            # Each epoch's order follows from its number alone, so a resumed run goes on with the
            # batches its epoch has not had yet instead of starting the epoch again.
            todo = batches(train_idx, takes.lengths, max_frames, jitter, random.Random(SEED + state["epoch"]))
            todo = todo[state.setdefault("epoch_batches", 0):]
        for bidx in todo:
            elapsed = clock.tick()
            if elapsed >= budget or (in_short and elapsed >= short_until):
                break
            step = state["step"]
            lr = args.lr * min(1.0, (step + 1) / warmup) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * min(1.0, elapsed / budget))))
            for o in optimisers:
                for g in o.param_groups:
                    g["lr"] = lr
            t0 = time.time()
            feats, frames, targets = collate(bidx, takes, tok)
            if args.mel_warp > 0:
                mel_warp(feats, frames, random.Random(SEED * 37 + step), args.mel_warp)
            if args.freq_masks or args.time_masks:
                spec_augment(feats, frames, random.Random(SEED * 31 + step), args.freq_masks, args.freq_width,
                             args.time_masks, args.time_width)
            tgt_lens = torch.tensor([len(t) for t in targets])
            flat = torch.cat(targets)
            t1 = time.time()
            out = net(feats, frames, inter_layer=hparams["n_layers"] // 2 - 1 if args.inter_ctc > 0 else None,
                      letters=letters)
            logp, out_lens = out[0], out[1]
            loss = (1 - args.inter_ctc) * ctc(logp.transpose(0, 1), flat, out_lens, tgt_lens)
            if args.inter_ctc > 0:
                loss = loss + args.inter_ctc * ctc(out[2].transpose(0, 1), flat, out_lens, tgt_lens)
            if letters is not None:
                # Letters every four mel frames: frequent classes and room to align, so the stem
                # learns to hear sounds long before the pieces' head can tell them apart.
                quarter_lens = model_lib.stem_length(frames, stages=2)
                letter_targets = [torch.tensor([LETTERS.index(c) for c in takes.texts[i]]) for i in bidx]
                loss = loss + args.letter_ctc * letter_ctc(
                    out[-1].transpose(0, 1), torch.cat(letter_targets), quarter_lens,
                    torch.tensor([len(t) for t in letter_targets]))
            t2 = time.time()
            for o in optimisers:
                o.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            for o in optimisers:
                o.step()
            if ema is not None:
                with torch.no_grad():
                    for e, p in zip(ema_params, net_params):
                        e.lerp_(p, 1 - args.ema)
            t3 = time.time()
            spent["data"] += t1 - t0
            spent["forward"] += t2 - t1
            spent["backward"] += t3 - t2
            state["step"] += 1
            if not in_short:
                state["epoch_batches"] += 1
            window_steps += 1
            recent.append(loss.item())
            if state["step"] % 50 == 0:
                wall = time.time() - window_start
                print(f"step {state['step']} epoch {state['epoch']} loss {sum(recent) / len(recent):.3f} lr {lr:.2e} "
                      f"{elapsed / 60:.1f} min, {60 * window_steps / wall:.1f} steps/min (" +
                      ", ".join(f"{k} {100 * v / wall:.0f}%" for k, v in spent.items()) + ")", flush=True)
                recent.clear()
                spent = dict.fromkeys(spent, 0.0)
                window_start, window_steps = time.time(), 0
            if time.time() - last_eval > args.eval_minutes * 60:
                w, ex = evaluate(net, takes, periodic, tok, blank)
                entry = {"step": state["step"], "minutes": clock.elapsed / 60, "test_wer": w}
                print(f"eval step {state['step']}: held-out WER {figures(w)} {ex}", flush=True)
                if ema is not None:
                    entry["ema_test_wer"] = evaluate(ema, takes, periodic, tok, blank)[0]
                    print(f"eval step {state['step']}: averaged weights' held-out WER {figures(entry['ema_test_wer'])}",
                          flush=True)
                state["history"].append(entry)
                last_eval = time.time()
                window_start, window_steps = time.time(), 0
                spent = dict.fromkeys(spent, 0.0)
            if time.time() - last_save > 300:
                state["elapsed"] = clock.tick()
                save(ckpt, net, opt, state, hparams, n_classes, ema)
                last_save = time.time()
        else:
            if not in_short:
                state["epoch"] += 1
                state["epoch_batches"] = 0
            continue
        if in_short and clock.elapsed < budget:
            continue
        break
    state["elapsed"] = clock.tick()
    w, _ = evaluate(net, takes, test_idx, tok, blank)
    entry = {"step": state["step"], "minutes": state["elapsed"] / 60, "test_wer": w}
    print(f"final: step {state['step']} held-out WER {figures(w)}", flush=True)
    if ema is not None:
        entry["ema_test_wer"] = evaluate(ema, takes, test_idx, tok, blank)[0]
        print(f"final: step {state['step']} averaged weights' held-out WER {figures(entry['ema_test_wer'])}", flush=True)
    state["history"].append(entry)
    save(ckpt, net, opt, state, hparams, n_classes, ema)


if __name__ == "__main__":
    main()
