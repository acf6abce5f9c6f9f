"""Writes the first N held-out utterances (sentences, voices, speeds and variants never used in
training) as 16 kHz WAV files with a list of their texts, for the engine's word-error-rate test.
Needs espeak-ng and sox, not torch.

  /usr/bin/python3 tools/train/heldout.py --out DIR [--count N]
"""
import argparse
import os
import wave

import data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=60)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    _, test = data.split(data.sentences())
    lines = []
    for i, job in enumerate(data.heldout_jobs(test)[: args.count]):
        done = data.synth_job(job)
        if done is None:
            continue
        text, audio = done
        name = f"heldout-{i:03d}.wav"
        with wave.open(os.path.join(args.out, name + ".part"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(audio.tobytes())
        os.replace(os.path.join(args.out, name + ".part"), os.path.join(args.out, name))
        lines.append(f"{name}\t{text}\n")
    with open(os.path.join(args.out, "heldout.tsv.part"), "w") as f:
        f.writelines(lines)
    os.replace(os.path.join(args.out, "heldout.tsv.part"), os.path.join(args.out, "heldout.tsv"))


if __name__ == "__main__":
    main()
