"""Trains the small CTC FastConformer on espeak-ng speech. Resumable: the data set, the vocabulary
and checkpoints live in --work; a cut-off run continues from its last checkpoint.

  /usr/bin/python3 tools/train/train.py --work /path/to/work --minutes 90
"""
import argparse
import json
import math
import multiprocessing
import os
import random
import time

# torch runs its own OpenMP threads; OpenBLAS threads beside them fight for the cores and make a step
# two to three times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch

import bpe
import data
import frontend
import model as model_lib

HPARAMS = {
    "n_layers": 8, "d_model": 128, "n_heads": 4, "d_ff": 512, "conv_kernel": 9,
    "subsampling_channels": 64, "num_mels": frontend.NUM_MELS, "hop_length": frontend.HOP_LENGTH, "dropout": 0.1,
}
RENDITIONS = 3
SEED = data.SEED
LETTERS = " abcdefghijklmnopqrstuvwxyz'"


def prepare(work, vocab_size):
    sentences = data.sentences()
    train_s, test_s = data.split(sentences)
    vocab_path = os.path.join(work, "vocab.json")
    if not os.path.exists(vocab_path):
        with open(vocab_path + ".part", "w") as f:
            json.dump(bpe.train(train_s, vocab_size), f)
        os.replace(vocab_path + ".part", vocab_path)
    path = os.path.join(work, "dataset.npz")
    if os.path.exists(path):
        return
    jobs = [(s, SEED + i * 7 + r, False) for i, s in enumerate(train_s) for r in range(RENDITIONS)]
    jobs += data.heldout_jobs(test_s)
    t0 = time.time()
    with multiprocessing.Pool(6) as pool:
        done = [r for r in pool.imap(data.synth_job, jobs, chunksize=64) if r is not None]
    print(f"synthesised {len(done)} utterances in {time.time() - t0:.0f} s", flush=True)
    texts = [t for t, _ in done]
    lengths = np.array([len(a) for _, a in done], dtype=np.int64)
    audio = np.concatenate([a for _, a in done])
    held_out = set(test_s)
    is_test = np.array([t in held_out for t in texts], dtype=bool)
    np.savez(path + ".tmp.npz", audio=audio, lengths=lengths, texts=np.array(texts), is_test=is_test)
    os.replace(path + ".tmp.npz", path)


def prepare_phrases(work, count):
    path = os.path.join(work, "phrases.npz")
    if os.path.exists(path):
        return
    train_s, _ = data.split(data.sentences())
    t0 = time.time()
    with multiprocessing.Pool(max(1, (os.cpu_count() or 2) // 2)) as pool:
        done = [r for r in pool.imap(data.synth_job, data.phrase_jobs(train_s, count), chunksize=64) if r is not None]
    print(f"synthesised {len(done)} phrases in {time.time() - t0:.0f} s", flush=True)
    np.savez(path + ".tmp.npz", audio=np.concatenate([a for _, a in done]),
             lengths=np.array([len(a) for _, a in done], dtype=np.int64), texts=np.array([t for t, _ in done]),
             is_test=np.zeros(len(done), dtype=bool))
    os.replace(path + ".tmp.npz", path)


def load(work, phrases=False):
    names = ["dataset.npz"] + (["phrases.npz"] if phrases else [])
    parts = [np.load(os.path.join(work, n)) for n in names]
    lengths = np.concatenate([d["lengths"] for d in parts])
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    return (np.concatenate([d["audio"] for d in parts]), offsets, [t for d in parts for t in d["texts"]],
            np.concatenate([d["is_test"] for d in parts]))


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


def batches(indices, lengths, max_samples, rng):
    order = sorted(indices, key=lambda i: lengths[i] + rng.randint(0, 8000))
    out, cur, cur_max = [], [], 0
    for i in order:
        m = max(cur_max, lengths[i])
        if cur and m * (len(cur) + 1) > max_samples:
            out.append(cur)
            cur, m = [], lengths[i]
        cur.append(i)
        cur_max = m
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def collate(idx, audio, offsets, texts, tok, rng, train):
    xs = [audio[offsets[i]:offsets[i + 1]] for i in idx]
    xs = [augment(x, rng) if train else x.astype(np.float32) / 32768.0 for x in xs]
    n = max(len(x) for x in xs)
    wav = torch.zeros(len(xs), n)
    for k, x in enumerate(xs):
        wav[k, : len(x)] = torch.from_numpy(x)
    lens = torch.tensor([len(x) for x in xs])
    targets = [torch.tensor(tok.encode(texts[i])) for i in idx]
    return wav, lens, targets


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


def evaluate(net, mel, audio, offsets, texts, idx, tok, blank):
    net.eval()
    refs, hyps = [], []
    rng = random.Random(0)
    with torch.no_grad():
        for chunk in [idx[i:i + 32] for i in range(0, len(idx), 32)]:
            wav, lens, _ = collate(chunk, audio, offsets, texts, tok, rng, False)
            feats, frames = mel(wav, lens)
            logp, out_lens = net(feats, frames)
            for i, seq in zip(chunk, greedy(logp, out_lens, blank)):
                refs.append(texts[i])
                hyps.append(tok.decode(seq))
    net.train()
    return wer(refs, hyps), list(zip(refs, hyps))[:3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--minutes", type=float, default=90)
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--lr", type=float, default=2e-3, help="peak learning rate")
    ap.add_argument("--warmup", type=int, default=400, help="warm-up steps")
    ap.add_argument("--dropout", type=float, default=HPARAMS["dropout"])
    ap.add_argument("--inter-ctc", type=float, default=0.0,
                    help="weight of the CTC loss on the middle block's output (0: none)")
    ap.add_argument("--short-minutes", type=float, default=0,
                    help="minutes at the start of the budget that train on short sentences only")
    ap.add_argument("--short-words", type=int, default=5, help="the most words of a short sentence")
    ap.add_argument("--phrases", type=int, default=0,
                    help="also train on this many spoken runs of one to three words")
    ap.add_argument("--letter-ctc", type=float, default=0.0,
                    help="weight of a letter CTC loss on the stem's quarter-rate output (0: none)")
    # The frame rate and the vocabulary go together: a take needs a few frames per piece for the
    # CTC alignment, and each piece must be frequent enough to learn soon. The 8x stem over a 10 ms
    # hop gives 80 ms frames, too coarse for frequent small pieces; over a 5 ms hop (--hop 80) it
    # gives 40 ms frames, where the 28 letters (--vocab 28) fit and are learnt within 500 steps.
    ap.add_argument("--hop", type=int, default=frontend.HOP_LENGTH, help="mel hop in samples")
    ap.add_argument("--vocab", type=int, default=1024, help="pieces in a new work folder's vocabulary")
    ap.add_argument("--new-budget", action="store_true",
                    help="on resume, count --minutes from now: the learning-rate schedule starts again")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    prepare(args.work, args.vocab)
    if args.phrases:
        prepare_phrases(args.work, args.phrases)
    audio, offsets, texts, is_test = load(args.work, phrases=args.phrases > 0)
    tok = bpe.Tokenizer.load(os.path.join(args.work, "vocab.json"))
    n_classes = len(tok.vocab) + 1
    blank = n_classes - 1
    lengths = offsets[1:] - offsets[:-1]
    train_idx = [i for i in range(len(texts)) if not is_test[i]]
    test_idx = [i for i in range(len(texts)) if is_test[i]][:300]
    print(f"{len(train_idx)} train, {len(test_idx)} test utterances, {len(tok.vocab)} pieces", flush=True)

    hparams = dict(HPARAMS, dropout=args.dropout, hop_length=args.hop)
    net = model_lib.ConformerCTC(hparams, n_classes)
    mel = frontend.LogMel(hparams["hop_length"])
    print(f"{sum(p.numel() for p in net.parameters()) / 1e6:.2f} M parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=1e-3)
    ctc = torch.nn.CTCLoss(blank=blank, zero_infinity=True)
    letter_ctc = torch.nn.CTCLoss(blank=len(LETTERS), zero_infinity=True)
    state = {"step": 0, "epoch": 0, "elapsed": 0.0, "history": []}
    ckpt = os.path.join(args.work, "checkpoint.pt")
    if os.path.exists(ckpt):
        saved = torch.load(ckpt)
        net.load_state_dict(saved["model"])
        opt.load_state_dict(saved["opt"])
        state = saved["state"]
        print(f"resumed at step {state['step']}", flush=True)
    letters = None
    optimisers = [opt]
    if args.letter_ctc > 0:
        quarter_width = hparams["subsampling_channels"] * int(model_lib.stem_length(torch.tensor(hparams["num_mels"]), 2))
        letters = torch.nn.Linear(quarter_width, len(LETTERS) + 1)
        # An optimiser of its own: the head is never exported or saved, so checkpoints keep their form.
        optimisers.append(torch.optim.AdamW(letters.parameters(), lr=args.lr, betas=(0.9, 0.98)))

    budget = args.minutes * 60
    warmup = args.warmup
    last_save = time.time()
    recent = []
    if args.new_budget:
        state["elapsed_before"] = state.get("elapsed_before", 0.0) + state["elapsed"]
        state["elapsed"] = 0.0
    start = time.time() - state["elapsed"]
    rng = random.Random(SEED + state["epoch"])
    # Short sentences first: with few pieces in a take, CTC finds which sound is which piece sooner.
    short_idx = [i for i in train_idx if len(texts[i].split()) <= args.short_words]
    short_until = args.short_minutes * 60
    while time.time() - start < budget:
        in_short = time.time() - start < short_until
        for bidx in batches(short_idx if in_short else train_idx, lengths, 16000 * 80, rng):
            elapsed = time.time() - start
            if elapsed >= budget or (in_short and elapsed >= short_until):
                break
            step = state["step"]
            lr = args.lr * min(1.0, (step + 1) / warmup) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * min(1.0, elapsed / budget))))
            for o in optimisers:
                for g in o.param_groups:
                    g["lr"] = lr
            wav, lens, targets = collate(bidx, audio, offsets, texts, tok, rng, True)
            feats, frames = mel(wav, lens)
            tgt_lens = torch.tensor([len(t) for t in targets])
            flat = torch.cat(targets)
            out = net(feats, frames, inter_layer=hparams["n_layers"] // 2 - 1 if args.inter_ctc > 0 else None,
                      letters=letters)
            logp, out_lens = out[0], out[1]
            loss = (1 - args.inter_ctc) * ctc(logp.transpose(0, 1), flat, out_lens, tgt_lens)
            if args.inter_ctc > 0:
                loss = loss + args.inter_ctc * ctc(out[2].transpose(0, 1), flat, out_lens, tgt_lens)
            if letters is not None:
                # Letters every four mel frames (40 ms on the 10 ms hop): frequent classes and room to
                # align, so the stem learns to hear sounds long before the pieces' head can tell them apart.
                quarter_lens = model_lib.stem_length(frames, stages=2)
                letter_targets = [torch.tensor([LETTERS.index(c) for c in texts[i]]) for i in bidx]
                loss = loss + args.letter_ctc * letter_ctc(
                    out[-1].transpose(0, 1), torch.cat(letter_targets), quarter_lens,
                    torch.tensor([len(t) for t in letter_targets]))
            for o in optimisers:
                o.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            for o in optimisers:
                o.step()
            state["step"] += 1
            recent.append(loss.item())
            if state["step"] % 50 == 0:
                print(f"step {state['step']} epoch {state['epoch']} loss {sum(recent) / len(recent):.3f} lr {lr:.2e} "
                      f"{elapsed / 60:.1f} min", flush=True)
                recent.clear()
            if time.time() - last_save > 300:
                state["elapsed"] = time.time() - start
                w, ex = evaluate(net, mel, audio, offsets, texts, test_idx[:100], tok, blank)
                state["history"].append({"step": state["step"], "minutes": state["elapsed"] / 60, "test_wer": w})
                print(f"eval step {state['step']}: held-out WER {w:.3f} {ex[:2]}", flush=True)
                torch.save({"model": net.state_dict(), "opt": opt.state_dict(), "state": state, "hparams": hparams,
                            "n_classes": n_classes}, ckpt + ".tmp")
                os.replace(ckpt + ".tmp", ckpt)
                last_save = time.time()
        else:
            if not in_short:
                state["epoch"] += 1
            continue
        if in_short and time.time() - start < budget:
            continue
        break
    state["elapsed"] = time.time() - start
    w, ex = evaluate(net, mel, audio, offsets, texts, test_idx, tok, blank)
    state["history"].append({"step": state["step"], "minutes": state["elapsed"] / 60, "test_wer": w})
    print(f"final: step {state['step']} held-out WER {w:.3f}", flush=True)
    torch.save({"model": net.state_dict(), "opt": opt.state_dict(), "state": state, "hparams": hparams,
                "n_classes": n_classes}, ckpt + ".tmp")
    os.replace(ckpt + ".tmp", ckpt)


if __name__ == "__main__":
    main()
