"""Training and test speech made on the fly: English sentences from Debian's fortune files, spoken by
espeak-ng with varied voices, speeds and pitch, resampled to 16 kHz by sox."""
import glob
import random
import re
import subprocess

import numpy as np

# The one seed of the data set: the split, the voices of each utterance, the training order.
SEED = 20261215

FORTUNE_FILES = ["fortunes", "literature", "wisdom", "people", "humorists", "science", "work", "education",
                 "platitudes", "riddles", "love", "food", "pets", "politics", "songs-poems", "sports", "kids",
                 "men-women", "miscellaneous", "news", "medicine", "law", "art", "cookie", "goedel", "magic"]

TRAIN_VOICES = ["en-us", "en-gb", "en-gb-x-rp", "en-gb-scotland", "en-029"]
TEST_VOICES = ["en-us-nyc", "en-gb-x-gbcwmd", "en-gb-x-gbclan"]
TRAIN_SPEEDS = [120, 135, 150, 180, 200]
TEST_SPEEDS = [165, 190]
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m4", "f1", "f2", "f3", "klatt", "klatt2", "Alex", "Andrea", "Diogo",
                  "Gene", "Henrique", "Jacky", "Lee", "Mario", "Michael", "Storm", "Tweaky"]
TEST_VARIANTS = ["m5", "f4", "klatt3", "Alicia", "Andy", "Annie"]


def sentences():
    out = set()
    for name in FORTUNE_FILES:
        for path in glob.glob(f"/usr/share/games/fortunes/{name}"):
            text = open(path, encoding="utf-8", errors="replace").read()
            text = text.replace("%", " ").replace("\n", " ")
            for s in re.split(r"[.!?;:]+", text):
                s = s.lower().replace("-", " ")
                s = re.sub(r"[\",()]", " ", s)
                if re.search(r"[^a-z' ]", s):
                    continue
                words = [w.strip("'") for w in s.split()]
                words = [w for w in words if w]
                if 3 <= len(words) <= 14 and all(len(w) <= 14 for w in words):
                    out.add(" ".join(words))
    return sorted(out)


def split(all_sentences, seed=7):
    rng = random.Random(seed)
    s = list(all_sentences)
    rng.shuffle(s)
    n_test = max(200, len(s) // 20)
    return s[n_test:], s[:n_test]


def speak(text, voice, variant, speed, pitch):
    v = voice + ("+" + variant if variant else "")
    espeak = subprocess.run(["espeak-ng", "-v", v, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                            capture_output=True, check=True)
    sox = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                          "-e", "signed-integer", "-"], input=espeak.stdout, capture_output=True, check=True)
    return np.frombuffer(sox.stdout, dtype=np.int16).copy()


def synth_job(args):
    text, seed, test = args
    rng = random.Random(seed)
    voices, variants, speeds = (TEST_VOICES, TEST_VARIANTS, TEST_SPEEDS) if test else (TRAIN_VOICES, TRAIN_VARIANTS, TRAIN_SPEEDS)
    try:
        audio = speak(text, rng.choice(voices), rng.choice(variants), rng.choice(speeds), rng.randint(30, 70))
    except subprocess.CalledProcessError:
        return None
    return text, audio


def heldout_jobs(test_sentences):
    """The held-out utterances: the test sentences with the test voices, speeds and variants."""
    return [(s, SEED + 10_000_000 + i, True) for i, s in enumerate(test_sentences)]


def phrase_jobs(train_sentences, count):
    """Runs of one to three words cut from the training sentences: takes with so few pieces that CTC
    learns which sound is which piece long before it can on whole sentences."""
    rng = random.Random(SEED + 20_000_000)
    jobs = []
    for k in range(count):
        words = rng.choice(train_sentences).split()
        n = rng.randint(1, min(3, len(words)))
        start = rng.randint(0, len(words) - n)
        jobs.append((" ".join(words[start:start + n]), SEED + 30_000_000 + k, False))
    return jobs
