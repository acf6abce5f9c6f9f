"""Word error rate of a trained checkpoint, or of an exported model: on the held-out takes of each
synthesiser (voices, speeds, variants and sentences not used in training) and on Debian's
pocketsphinx-testdata real recordings.

  /usr/bin/python3 tools/train/evaluate.py --work DIR [--model FILE.gguf]
"""
import argparse
import json
import os
import re
import subprocess

import numpy as np
import torch

import bpe
import frontend
import model as model_lib
import train

TESTDATA = "/usr/share/pocketsphinx/test/data"


def read_16k(path):
    out = subprocess.run(["sox", "-q", path, "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                          "-"], capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.int16).copy()


def real_recordings():
    items = []
    for line in open(os.path.join(TESTDATA, "cards", "cards.transcription")):
        m = re.match(r"<s>(.*)</s>\s*\((\d+)\)", line.strip())
        if m:
            items.append((os.path.join(TESTDATA, "cards", m.group(2) + ".wav"), m.group(1)))
    for line in open(os.path.join(TESTDATA, "librivox", "transcription")):
        m = re.match(r"(.*)\((.*)\)\s*$", line.strip())
        if m:
            items.append((os.path.join(TESTDATA, "librivox", m.group(2).strip() + ".wav"), m.group(1)))
    out = []
    for path, text in items:
        text = re.sub(r"[^a-z' ]", " ", text.lower().replace("<s>", "").replace("</s>", ""))
        out.append((read_16k(path), " ".join(text.split())))
    return out


def transcribe(net, mel, tok, blank, audio):
    wav = torch.from_numpy(audio.astype(np.float32) / 32768.0)[None, :]
    feats, frames = mel(wav, torch.tensor([len(audio)]))
    with torch.no_grad():
        logp, lens = net(feats, frames)
    return tok.decode(train.greedy(logp, lens, blank)[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="the work folder: its held-out takes and, without --model, its checkpoint")
    ap.add_argument("--model", metavar="FILE.gguf", help="an exported model instead of the checkpoint (dequantised)")
    ap.add_argument("--averaged", action="store_true", help="the checkpoint's averaged weights (train.py --ema)")
    args = ap.parse_args()
    if args.model:
        hparams, weights, vocab = train.init_from(args.model, train.HPARAMS)
        tok = bpe.Tokenizer({"vocab": vocab, "merges": []})
        n_classes, steps, minutes = len(vocab) + 1, None, None
    else:
        saved = model_lib.load_checkpoint(args.work, args.averaged, ap.error)
        hparams, weights, n_classes = saved["hparams"], saved["model"], saved["n_classes"]
        tok = bpe.Tokenizer.load(os.path.join(args.work, "vocab.json"))
        steps = saved["state"]["step"]
        minutes = round((saved["state"]["elapsed"] + saved["state"].get("elapsed_before", 0.0)) / 60, 1)
    net = model_lib.ConformerCTC(hparams, n_classes)
    net.load_state_dict(weights)
    net.eval()
    mel = frontend.LogMel(frontend.hop_of(hparams))
    blank = n_classes - 1
    takes = train.load(args.work)
    test_idx = [i for i in range(len(takes.texts)) if takes.is_test[i]]
    held = train.evaluate(net, takes, test_idx, tok, blank)[0]
    real = real_recordings()
    hyps = [transcribe(net, mel, tok, blank, a) for a, _ in real]
    result = {"held_out_wer": {k: round(v, 4) for k, v in sorted(held.items())},
              "held_out_takes": {k: sum(takes.synthesiser(i) == k for i in test_idx) for k in sorted(held) if k != "all"},
              "pocketsphinx_testdata_wer": round(train.wer([t for _, t in real], hyps), 4),
              "pocketsphinx_testdata_files": len(real), "steps": steps, "training_minutes": minutes}
    print(json.dumps(result, indent=2))
    for (_, ref), hyp in zip(real, hyps):
        print(f"  ref: {ref}\n  hyp: {hyp}")


if __name__ == "__main__":
    main()
