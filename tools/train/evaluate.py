"""Word error rate of a trained checkpoint: on the held-out espeak-ng set (voices, speeds, variants
and sentences not used in training) and on Debian's pocketsphinx-testdata real recordings.

  /usr/bin/python3 tools/train/evaluate.py --work DIR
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
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    saved = torch.load(os.path.join(args.work, "checkpoint.pt"), map_location="cpu")
    tok = bpe.Tokenizer.load(os.path.join(args.work, "vocab.json"))
    net = model_lib.ConformerCTC(saved["hparams"], saved["n_classes"])
    net.load_state_dict(saved["model"])
    net.eval()
    mel = frontend.LogMel(frontend.hop_of(saved["hparams"]))
    blank = saved["n_classes"] - 1
    audio, offsets, texts, is_test = train.load(args.work)
    test_idx = [i for i in range(len(texts)) if is_test[i]]
    held = train.evaluate(net, mel, audio, offsets, texts, test_idx, tok, blank)[0]
    real = real_recordings()
    hyps = [transcribe(net, mel, tok, blank, a) for a, _ in real]
    result = {"held_out_espeak_wer": round(held, 4), "held_out_utterances": len(test_idx),
              "pocketsphinx_testdata_wer": round(train.wer([t for _, t in real], hyps), 4),
              "pocketsphinx_testdata_files": len(real), "steps": saved["state"]["step"],
              "training_minutes": round((saved["state"]["elapsed"] + saved["state"].get("elapsed_before", 0.0)) / 60, 1)}
    print(json.dumps(result, indent=2))
    for (_, ref), hyp in zip(real, hyps):
        print(f"  ref: {ref}\n  hyp: {hyp}")


if __name__ == "__main__":
    main()
