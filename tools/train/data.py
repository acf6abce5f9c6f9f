"""Training and test speech: English sentences from Debian's fortune files, spoken by espeak-ng with
varied voices, speeds and pitch, by flite's built-in voices and by festival's, resampled to 16 kHz
by sox. The espeak-ng held-out set needs espeak-ng and sox alone."""
import glob
import os
import random
import re
import shutil
import subprocess
import tempfile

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

# One voice of each of the other synthesisers is held out entirely; speed is a duration stretch.
FLITE_TRAIN_VOICES = ["kal16", "awb", "slt"]
FLITE_TEST_VOICES = ["rms"]
FESTIVAL_TRAIN_VOICES = ["kal_diphone", "cmu_us_slt_arctic_hts"]
FESTIVAL_TEST_VOICES = ["ked_diphone"]
TRAIN_STRETCHES = [0.8, 0.9, 1.0, 1.15, 1.3]
TEST_STRETCHES = [0.95, 1.2]
SYNTHESISERS = ["espeak-ng", "flite", "festival"]
# The wider voices of --more-voices: every other variant of espeak-ng's (none of the held-out ones),
# other speeds and stretches (none of the held-out ones), and half the takes
# resampled by a few percent, which moves pitch and formants together as another speaker's would.
MORE_VARIANTS = ["AnxiousAndy", "Demonic", "Denis", "Gene2", "Hugo", "Marco", "Mike", "Nguyen", "RicishayMax",
                 "RicishayMax2", "RicishayMax3", "UniRobot", "adam", "anika", "anikaRobot", "announcer", "antonio",
                 "aunty", "belinda", "benjamin", "boris", "caleb", "croak", "david", "ed", "edward", "edward2", "f5",
                 "fast", "grandma", "grandpa", "gustave", "iven", "iven2", "iven3", "iven4", "john", "kaukovalta",
                 "klatt4", "klatt5", "klatt6", "linda", "m6", "m7", "m8", "marcelo", "max", "michel", "miguel",
                 "norbert", "pablo", "paul", "pedro", "quincy", "rob", "robert", "robosoft", "robosoft2", "robosoft3",
                 "robosoft4", "robosoft5", "robosoft6", "robosoft7", "robosoft8", "sandro", "shelby", "steph",
                 "steph2", "steph3", "travis", "victor", "whisper", "whisperf", "zac"]
MORE_SPEEDS = [110, 128, 142, 158, 172, 210, 225]
MORE_STRETCHES = [0.75, 0.85, 1.05, 1.1, 1.4]
RESAMPLED = (0.88, 1.13)
# The settings of a variant file that a mixed variant takes whole from one training variant each;
# breathw goes with breath, as the two describe one breath.
VARIANT_SETTINGS = ["pitch", "voicing", "consonants", "tone", "roughness", "flutter", "echo", "intonation",
                    "klatt", "stressAdd", "stressAmp", "stressLength", "breath"]
# Held-out sentences spoken by the held-out flite and festival voices (espeak-ng speaks them all).
OTHER_HELDOUT = 200


def fortune_sentences(path):
    """The sentences of a fortune file, as sentence_words makes them."""
    text = open(path, encoding="utf-8", errors="replace").read().replace("%", " ").replace("\n", " ")
    return set(filter(None, map(sentence_words, re.split(r"[.!?;:]+", text))))


def sentences():
    out = set()
    for name in FORTUNE_FILES:
        for path in glob.glob(f"/usr/share/games/fortunes/{name}"):
            out |= fortune_sentences(path)
    return sorted(out)


def split(all_sentences, seed=7):
    rng = random.Random(seed)
    s = list(all_sentences)
    rng.shuffle(s)
    n_test = max(200, len(s) // 20)
    return s[n_test:], s[:n_test]


def to_16k(wav, speed=1.0):
    """16 kHz mono samples of a WAV file; speed other than 1 plays it that much faster (higher)."""
    effects = ["speed", f"{speed:.4f}", "rate", "16000"] if speed != 1.0 else []
    sox = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                          "-e", "signed-integer", "-"] + effects, input=wav, capture_output=True, check=True)
    return np.frombuffer(sox.stdout, dtype=np.int16).copy()


def speak(text, voice, variant, speed, pitch, resample=1.0, data_path=None):
    v = voice + ("+" + variant if variant else "")
    where = ["--path", data_path] if data_path else []
    espeak = subprocess.run(["espeak-ng"] + where + ["-v", v, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                            capture_output=True, check=True)
    return to_16k(espeak.stdout, resample)


def flite(text, voice, stretch, folder, resample=1.0):
    path = os.path.join(folder, "flite.wav")
    subprocess.run(["flite", "-voice", voice, "--setf", f"duration_stretch={stretch}", "-t", text, "-o", path],
                   capture_output=True, check=True)
    with open(path, "rb") as f:
        return to_16k(f.read(), resample)


def festival(jobs, folder):
    """Speaks many (text, voice, stretch, resample) in one festival process: loading a voice takes
    longer than speaking a sentence. None for a take it could not speak."""
    lines, current = [], None
    for k, (text, voice, stretch, _) in enumerate(jobs):
        if voice != current:
            lines.append(f"(voice_{voice})\n")
            current = voice
        lines.append(f"(Parameter.set 'Duration_Stretch {stretch})\n"
                     f"(utt.save.wave (SynthText \"{text}\") \"{folder}/{k}.wav\" 'riff)\n")
    script = os.path.join(folder, "speak.scm")
    with open(script, "w") as f:
        f.writelines(lines)
    subprocess.run(["festival", "-b", script], capture_output=True)
    out = []
    for k in range(len(jobs)):
        try:
            with open(f"{folder}/{k}.wav", "rb") as f:
                out.append(to_16k(f.read(), jobs[k][3]))
        except (OSError, subprocess.CalledProcessError):
            out.append(None)
    return out


def resampling(rng, wide):
    return rng.uniform(*RESAMPLED) if wide and rng.random() < 0.5 else 1.0


def espeak_data():
    """Where espeak-ng's voice data lies, as it says itself ("... Data at: DIR")."""
    version = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True, check=True).stdout
    return version.split("Data at:")[1].strip()


def variant_settings(data_dir, name):
    """A variant file's settings: its formant lines by ("formant", n), the others by keyword, breath
    with its breathw line."""
    out = {}
    if not name:
        return out
    with open(os.path.join(data_dir, "voices", "!v", name), encoding="latin-1") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#") or words[0].startswith("//"):
                continue
            if words[0] == "formant" and len(words) > 2:
                out[("formant", int(words[1]))] = " ".join(words)
            elif words[0] == "breathw":
                out["breathw"] = " ".join(words)
            elif words[0] in VARIANT_SETTINGS:
                out[words[0]] = " ".join(words)
    if "breath" in out and "breathw" in out:
        out["breath"] += "\n" + out.pop("breathw")
    out.pop("breathw", None)
    return out


def mixed_variant(rng, sources):
    """The text of a variant file whose every formant and every other setting is that of a training
    variant drawn for it alone (left out where that variant leaves it at espeak-ng's default): voices
    between the training ones, the first formant of one with the second of another, as no variant
    file speaks."""
    lines = ["language variant", "name mixed"]
    for key in [("formant", n) for n in range(9)] + VARIANT_SETTINGS:
        line = rng.choice(sources).get(key)
        if line:
            lines.append(line)
    return "\n".join(lines) + "\n"


class MixedVariants:
    """A private copy of espeak-ng's data whose variant "mixed" is written afresh for each take."""

    def __init__(self, folder):
        source = espeak_data()
        self.path = os.path.join(folder, "espeak")
        shutil.copytree(source, os.path.join(self.path, "espeak-ng-data"))
        self.sources = [variant_settings(source, v) for v in TRAIN_VARIANTS + MORE_VARIANTS]

    def write(self, rng):
        with open(os.path.join(self.path, "espeak-ng-data", "voices", "!v", "mixed"), "w") as f:
            f.write(mixed_variant(rng, self.sources))


def espeak_take(text, rng, test, wide=False, mixed=None):
    voice = rng.choice(TEST_VOICES if test else TRAIN_VOICES)
    if mixed is not None:
        mixed.write(rng)
        speed, pitch = rng.choice(TRAIN_SPEEDS + MORE_SPEEDS), rng.randint(15, 85)
        return speak(text, voice, "mixed", speed, pitch, resampling(rng, True), mixed.path), "espeak-ng " + voice
    if wide:
        variant, speed, pitch = rng.choice(TRAIN_VARIANTS + MORE_VARIANTS), rng.choice(MORE_SPEEDS), rng.randint(15, 85)
    else:
        variant = rng.choice(TEST_VARIANTS if test else TRAIN_VARIANTS)
        speed, pitch = rng.choice(TEST_SPEEDS if test else TRAIN_SPEEDS), rng.randint(30, 70)
    return speak(text, voice, variant, speed, pitch, resampling(rng, wide)), "espeak-ng " + voice


def synth_job(args):
    """One espeak-ng take (text, seed, test) → (text, audio) or None: the held-out set of the engine's
    test is made of these."""
    text, seed, test = args
    try:
        audio, _ = espeak_take(text, random.Random(seed), test)
    except subprocess.CalledProcessError:
        return None
    return text, audio


def synth_jobs(jobs):
    """Takes (synthesiser, text, seed, test[, wide[, mixed]]) → a list of (text, audio, voice), or None
    for a take that could not be spoken. A wide take (training only) is spoken with the wider voices,
    a mixed one (espeak-ng, training only) with a variant mixed from the training variants."""
    out = [None] * len(jobs)
    spoken = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as folder:
        variants = None
        for k, (synth, text, seed, test, *more) in enumerate(jobs):
            wide, mixed = (tuple(more) + (False, False))[:2]
            rng = random.Random(seed)
            if synth == "espeak-ng":
                if mixed and variants is None:
                    variants = MixedVariants(folder)
                try:
                    out[k] = (text, *espeak_take(text, rng, test, wide, variants if mixed else None))
                except subprocess.CalledProcessError:
                    pass
                continue
            voices = {"flite": (FLITE_TEST_VOICES, FLITE_TRAIN_VOICES),
                      "festival": (FESTIVAL_TEST_VOICES, FESTIVAL_TRAIN_VOICES)}[synth][0 if test else 1]
            stretches = MORE_STRETCHES + TRAIN_STRETCHES if wide else TEST_STRETCHES if test else TRAIN_STRETCHES
            voice, stretch = rng.choice(voices), rng.choice(stretches)
            resample = resampling(rng, wide)
            if synth == "flite":
                try:
                    out[k] = (text, flite(text, voice, stretch, folder, resample), "flite " + voice)
                except subprocess.CalledProcessError:
                    pass
            else:
                spoken.append((k, text, voice, stretch, resample))
        if spoken:
            spoken.sort(key=lambda j: j[2])
            for (k, text, voice, _, _), audio in zip(spoken, festival([j[1:] for j in spoken], folder)):
                if audio is not None and len(audio):
                    out[k] = (text, audio, "festival " + voice)
    return out


def heldout_jobs(test_sentences):
    """The held-out utterances: the test sentences with the test voices, speeds and variants."""
    return [(s, SEED + 10_000_000 + i, True) for i, s in enumerate(test_sentences)]


def other_heldout_jobs(test_sentences):
    """The held-out flite and festival takes: the first test sentences with their held-out voices."""
    return [(synth, s, SEED + 40_000_000 + 1000 * n + i, True) for n, synth in enumerate(SYNTHESISERS[1:])
            for i, s in enumerate(test_sentences[:OTHER_HELDOUT])]


def sentence_words(s):
    """A line of text as the training sentences' words, or None where it is not one: lower case,
    a to z and the apostrophe only, 3 to 14 words of at most 14 letters."""
    s = s.lower().replace("-", " ")
    s = re.sub(r"[\",()]", " ", s)
    if re.search(r"[^a-z' ]", s):
        return None
    words = [w.strip("'") for w in s.split()]
    words = [w for w in words if w]
    if 3 <= len(words) <= 14 and all(len(w) <= 14 for w in words):
        return " ".join(words)
    return None


def more_sentences(known):
    """More training sentences, none of them in known (the fortune sentences, held out or not):
    WordNet's example sentences and the fortune files the split does not read."""
    out = set()
    for part in ("noun", "verb", "adj", "adv"):
        for line in open(f"/usr/share/wordnet/data.{part}", encoding="latin-1"):
            if not line.startswith("  ") and "|" in line:
                out.update(filter(None, map(sentence_words, re.findall(r'"([^"]+)"', line.split("|", 1)[1]))))
    for path in sorted(glob.glob("/usr/share/games/fortunes/*")):
        name = os.path.basename(path)
        if "." not in name and name not in FORTUNE_FILES:
            out |= fortune_sentences(path)
    return sorted(out - set(known))


def more_voices_jobs(train_sentences, known):
    """The takes of --more-voices: each training sentence once more by each synthesiser, and each
    of more_sentences once by one of them (espeak-ng three times in five), all with the wider
    voices."""
    jobs = [(synth, s, SEED + 60_000_000 + 10_000_000 * n + i, False, True)
            for n, synth in enumerate(SYNTHESISERS) for i, s in enumerate(train_sentences)]
    rng = random.Random(SEED + 90_000_000)
    for i, s in enumerate(more_sentences(known)):
        synth = rng.choice(["espeak-ng"] * 3 + SYNTHESISERS[1:])
        jobs.append((synth, s, SEED + 100_000_000 + i, False, True))
    return jobs


def mixed_variants_jobs(train_sentences, known):
    """The takes of --mixed-variants: each training sentence and each of more_sentences once by
    espeak-ng with a variant mixed from the training variants."""
    return [("espeak-ng", s, SEED + 200_000_000 + i, False, True, True)
            for i, s in enumerate(train_sentences + more_sentences(known))]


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
