#!/usr/bin/python3
"""Writes the hostile model files the engine must refuse (or load) without crashing, hanging or
allocating without bound, plus the manifest that says what each must give.

  hostile_corpus.py --out-dir DIR

DIR holds good small models (Parakeet, with and without an embedded diarizer, GigaAM, MedASR,
SenseVoice, Cohere ASR, Moonshine, streaming Moonshine, Qwen3-ASR, Voxtral, Sortformer and MOSS GGUF files and a legacy
whisper file) and crafted variants of them: headers with huge or negative counts, dimensions and lengths, values of the wrong
type, duplicated names, misaligned and overlapping offsets, strings running past the end, nested
arrays, hyper-parameters far out of range. DIR/manifest.tsv has one case a line:

  FILE <tab> CUT <tab> STATUS <tab> MESSAGE [<tab> STREAM]

CUT is -1 for the whole file or the length to cut FILE to (a cut at and just before every field
boundary of both good files); STATUS is the load status expected from transcribe_model_load_file;
MESSAGE is a fragment the error log must contain (empty: any error line; "-" for a file that loads;
"!" for a refusal that logs no error line, where the status text is all the caller gets); STREAM,
for files of streaming models that load, is the status a short stream on the model must end with.
Every file stays under 1 MB. The files also seed the fuzz targets (tools/fuzz/README.md).
"""
import argparse
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "third_party" / "gguf-py"))
sys.path.insert(0, str(ROOT / "tools" / "parakeet"))
sys.path.insert(0, str(ROOT / "tools" / "whisper"))
sys.path.insert(0, str(ROOT / "tools"))

import numpy as np  # noqa: E402
from gguf.constants import GGML_QUANT_SIZES, GGMLQuantizationType  # noqa: E402

import family_reference  # noqa: E402
import whisper_test_model as wtm  # noqa: E402

MAX_FILE = 1 << 20
LEGACY_MAGIC = 0x67676D6C

# GGUF value types
U8, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 = range(13)


def gstr(s) -> bytes:
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<Q", len(b)) + b


def value(vtype: int, v) -> bytes:
    """Type code and value bytes of one metadata value."""
    fmt = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i", F32: "<f", BOOL: "<?", U64: "<Q",
           I64: "<q", F64: "<d"}
    if vtype == STR:
        return struct.pack("<I", STR) + gstr(v)
    if vtype == ARR:
        etype, items = v
        body = b"".join(value(etype, x)[4:] for x in items)
        return struct.pack("<IIQ", ARR, etype, len(items)) + body
    return struct.pack("<I", vtype) + struct.pack(fmt[vtype], v)


class Reader:
    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return v[0] if len(v) == 1 else v

    def string(self) -> bytes:
        n = self.take("<Q")
        s = self.data[self.pos:self.pos + n]
        self.pos += n
        return s

    def skip_value(self, vtype):
        if vtype == STR:
            self.string()
        elif vtype == ARR:
            etype, n = self.take("<IQ")
            for _ in range(n):
                self.skip_value(etype)
        else:
            self.pos += {U8: 1, I8: 1, U16: 2, I16: 2, U32: 4, I32: 4, F32: 4, BOOL: 1, U64: 8, I64: 8, F64: 8}[vtype]


class Gguf:
    """A GGUF file as editable parts: metadata with raw value bytes, the tensor directory, the data."""

    def __init__(self, data: bytes):
        r = Reader(data)
        assert r.take("<4s") == b"GGUF"
        self.version = r.take("<I")
        n_tensors, n_kv = r.take("<QQ")
        self.kv = []  # [key bytes, typed value bytes]
        for _ in range(n_kv):
            key = r.string()
            start = r.pos
            r.skip_value(r.take("<I"))
            self.kv.append([key, data[start:r.pos]])
        # Tensors: name, ne, type and payload; "offset" only where a case writes its own.
        self.tensors = []
        for _ in range(n_tensors):
            name = r.string()
            n_dims = r.take("<I")
            ne = [r.take("<q") for _ in range(n_dims)]
            ttype, offset = r.take("<IQ")
            self.tensors.append({"name": name, "ne": ne, "type": ttype, "at": offset})
        self.alignment = 32
        data_start = (r.pos + 31) // 32 * 32
        for t in self.tensors:
            start = data_start + t.pop("at")
            t["payload"] = data[start:start + nbytes(t)]
        self.n_tensors = self.n_kv = None  # counts written instead of the real ones

    def copy(self):
        c = object.__new__(Gguf)
        c.version, c.alignment = self.version, self.alignment
        c.kv = [list(e) for e in self.kv]
        c.tensors = [dict(t, ne=list(t["ne"])) for t in self.tensors]
        c.n_tensors = c.n_kv = None
        return c

    def set(self, key: str, vtype: int, v):
        raw = value(vtype, v)
        for e in self.kv:
            if e[0] == key.encode():
                e[1] = raw
                return self
        self.kv.append([key.encode(), raw])
        return self

    def drop(self, key: str):
        self.kv = [e for e in self.kv if e[0] != key.encode()]
        return self

    def tensor(self, name: str):
        return next(t for t in self.tensors if t["name"] == name.encode())

    def build(self):
        """(bytes, field boundaries)."""
        b = bytearray(b"GGUF")
        marks = [len(b)]

        def put(chunk):
            b.extend(chunk)
            marks.append(len(b))

        put(struct.pack("<I", self.version))
        put(struct.pack("<Q", len(self.tensors) if self.n_tensors is None else self.n_tensors))
        put(struct.pack("<Q", len(self.kv) if self.n_kv is None else self.n_kv))
        for key, raw in self.kv:
            put(struct.pack("<Q", len(key)))
            put(key)
            put(raw[:4])
            put(raw[4:])
        data = bytearray()
        offsets = []
        for t in self.tensors:
            data.extend(bytes((-len(data)) % self.alignment))
            offset = t.get("offset", len(data))
            data.extend(t["payload"])
            put(gstr(t["name"]))
            put(struct.pack("<I", len(t["ne"])) + b"".join(struct.pack("<q", d) for d in t["ne"]))
            put(struct.pack("<I", t["type"]))
            put(struct.pack("<Q", offset))
            offsets.append(offset)
        data.extend(bytes((-len(data)) % self.alignment))
        if self.tensors:
            put(bytes((-len(b)) % self.alignment))
            marks += [len(b) + o for o in offsets]
            b.extend(data)
            marks.append(len(b))
        return bytes(b), sorted(set(marks))


class Legacy:
    """A legacy whisper file as editable fields."""

    def __init__(self):
        self.magic = LEGACY_MAGIC
        self.hparams = [51864, 4, 4, 1, 1, 4, 4, 1, 1, 80, 1]
        self.n_mel, self.n_fft = 80, 201
        self.filters = bytes(80 * 201 * 4)
        self.vocab_count = None
        self.vocab = [b"a", b"b"]
        self.tensors = []  # dicts: n_dims, name, type, ne, payload (bytes)

    def copy(self):
        c = object.__new__(Legacy)
        c.__dict__.update(self.__dict__)
        c.hparams = list(self.hparams)
        c.vocab = list(self.vocab)
        c.tensors = [dict(t, ne=list(t["ne"])) for t in self.tensors]
        return c

    def tensor(self, name: str):
        return next(t for t in self.tensors if t["name"] == name.encode())

    def build(self):
        b = bytearray()
        marks = []

        def put(chunk):
            b.extend(chunk)
            marks.append(len(b))

        put(struct.pack("<I", self.magic))
        for h in self.hparams:
            put(struct.pack("<i", h))
        put(struct.pack("<ii", self.n_mel, self.n_fft))
        put(self.filters)
        put(struct.pack("<i", len(self.vocab) if self.vocab_count is None else self.vocab_count))
        for tok in self.vocab:  # bytes, or (declared length, bytes)
            n, body = tok if isinstance(tok, tuple) else (len(tok), tok)
            put(struct.pack("<I", n))
            put(body)
        for t in self.tensors:
            put(struct.pack("<iii", t.get("n_dims", len(t["ne"])), t.get("name_len", len(t["name"])), t["type"]))
            put(b"".join(struct.pack("<i", d) for d in t["ne"]))
            put(t["name"])
            put(t["payload"])
        return bytes(b), marks


def nbytes(t) -> int:
    block, size = GGML_QUANT_SIZES[GGMLQuantizationType(t["type"])]
    return int(np.prod(t["ne"], dtype=np.int64)) // block * size


def small_base(out_dir: pathlib.Path, family: str, name: str, cfg) -> Gguf:
    """A model written by the family's reference tool from `cfg`, read back for editing."""
    path = out_dir / name
    family_reference.load(family).make(cfg, path)
    path.with_suffix(".sections.json").unlink(missing_ok=True)
    return Gguf(path.read_bytes())


def parakeet_base(out_dir: pathlib.Path) -> Gguf:
    return small_base(out_dir, "parakeet", "parakeet_ctc.gguf",
                      {"head": "ctc", "norm": "layer_norm", "type": "F32", "d_model": 8, "n_heads": 2, "d_ff": 16,
                       "n_layers": 1, "kernel": 3, "channels": 2, "mels": 16, "vocab": 4, "seed": 3})


def parakeet_chunked_base(out_dir: pathlib.Path) -> Gguf:
    return small_base(out_dir, "parakeet", "parakeet_chunked.gguf",
                      {"head": "rnnt", "norm": "layer_norm", "type": "F32", "d_model": 8, "n_heads": 2, "d_ff": 16,
                       "n_layers": 1, "kernel": 3, "channels": 2, "mels": 16, "vocab": 4, "pred": 4, "joint": 4,
                       "style": "chunked_limited", "context": [4, 1], "conv_context": [2, 0], "seed": 3})


def parakeet_rnnt_base(out_dir: pathlib.Path) -> Gguf:
    return small_base(out_dir, "parakeet", "parakeet_rnnt.gguf",
                      {"head": "rnnt", "norm": "layer_norm", "type": "F32", "d_model": 8, "n_heads": 2, "d_ff": 16,
                       "n_layers": 1, "kernel": 3, "channels": 2, "mels": 16, "vocab": 4, "pred": 4, "joint": 4,
                       "seed": 3})


def sensevoice_base(out_dir: pathlib.Path) -> Gguf:
    return small_base(out_dir, "sensevoice", "sensevoice.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_blocks": 2, "tp_blocks": 1, "kernel": 3, "mels": 4,
                       "lfr_m": 3, "lfr_n": 2, "pieces": 4, "seed": 3})


def legacy_base() -> Legacy:
    # The smallest geometry the legacy build takes: width 4, one head, one layer each side, F16 matrices.
    wtm.D, wtm.N_HEADS, wtm.N_AUDIO_LAYER, wtm.N_TEXT_LAYER = 4, 1, 1, 1
    wtm.N_AUDIO_CTX, wtm.N_TEXT_CTX = 4, 4
    f = Legacy()
    rng = np.random.default_rng(5)
    for name, shape, kind in wtm.catalogue(51864):
        if name.startswith("frontend."):
            continue
        ttype = wtm.storage(name, kind, "f16")
        ne = list(reversed(shape))
        if name in ("enc.conv.0.bias", "enc.conv.1.bias"):
            ne = [1, wtm.D]
        arr = (rng.standard_normal(int(np.prod(shape))) * 0.1).astype("<f2" if ttype == 1 else "<f4")
        f.tensors.append({"name": wtm.legacy_name(name).encode(), "type": ttype, "ne": ne, "payload": arr.tobytes()})
    return f


class Corpus:
    def __init__(self, out_dir: pathlib.Path):
        self.out_dir = out_dir
        self.lines = []
        self.names = set()

    def add(self, name: str, data: bytes, status: int, message: str = "", stream: int = None):
        """`stream`: the status a stream on the loaded model must end with (None: not streamed)."""
        assert name not in self.names, name
        assert len(data) < MAX_FILE, (name, len(data))
        self.names.add(name)
        (self.out_dir / name).write_bytes(data)
        self.lines.append(f"{name}\t-1\t{status}\t{message}" + ("" if stream is None else f"\t{stream}"))

    def cuts(self, name: str, data: bytes, marks, status: int):
        """Cuts of an added file at every boundary and one byte before it."""
        lengths = sorted({m for m in marks if 0 <= m < len(data)} | {m - 1 for m in marks if 0 < m <= len(data)})
        for n in lengths:
            self.lines.append(f"{name}\t{n}\t{status}\t")

    def write_manifest(self):
        (self.out_dir / "manifest.tsv").write_text("\n".join(self.lines) + "\n")


def gguf_cases(c: Corpus, base: Gguf):
    data, marks = base.build()
    c.add("parakeet_ctc.gguf", data, 0, "-")
    c.cuts("parakeet_ctc.gguf", data, marks, 4)

    def case(name, edit, status=4, message=""):
        g = base.copy()
        edit(g)
        c.add(name + ".gguf", g.build()[0], status, message)

    def header(name, body: bytes, message=""):
        c.add(name + ".gguf", b"GGUF" + body, 4, message)

    # The container: counts, lengths, versions.
    header("empty_after_magic", b"", "failed to read header")
    for v in (0, 1, 4, 0x30000000):
        case(f"version_{v:x}", lambda g, v=v: setattr(g, "version", v))
    header("n_tensors_negative", struct.pack("<IqQ", 3, -1, 0), "number of tensors")
    header("n_tensors_huge", struct.pack("<IQQ", 3, 1 << 62, 0), "number of tensors")
    header("n_kv_huge", struct.pack("<IQQ", 3, 0, 1 << 62), "number of key value pairs")
    case("n_kv_more_than_written", lambda g: setattr(g, "n_kv", len(g.kv) + 1000000), message="key-value pairs")
    case("n_tensors_more_than_written", lambda g: setattr(g, "n_tensors", len(g.tensors) + 1000000))
    kv1 = struct.pack("<IQQ", 3, 0, 1)
    header("key_length_huge", kv1 + struct.pack("<Q", 1 << 62) + b"k", "string length")
    header("key_length_past_end", kv1 + struct.pack("<Q", 4096) + b"general", "exceeds remaining file size")
    header("key_empty", kv1 + gstr("") + value(U32, 1), "is empty")
    header("value_type_13", kv1 + gstr("a") + struct.pack("<I", 13) + bytes(8), "invalid GGUF type")
    header("value_type_negative", kv1 + gstr("a") + struct.pack("<i", -1) + bytes(8), "invalid GGUF type")
    header("string_value_past_end", kv1 + gstr("a") + struct.pack("<IQ", STR, 1 << 40), "string length")
    header("array_count_huge", kv1 + gstr("a") + struct.pack("<IIQ", ARR, U8, 1 << 62), "key-value pairs")
    header("array_count_past_end", kv1 + gstr("a") + struct.pack("<IIQ", ARR, U32, 1 << 20) + bytes(64),
           "key-value pairs")
    header("string_array_past_end", kv1 + gstr("a") + struct.pack("<IIQ", ARR, STR, 3) + gstr("x") +
           struct.pack("<Q", 1 << 30), "key-value pairs")
    nested = b"".join(struct.pack("<IQ", ARR, 1) for _ in range(10000))
    header("arrays_nested_deep", kv1 + gstr("a") + struct.pack("<I", ARR) + nested + struct.pack("<IQ", U8, 1) + b"\0",
           "invalid GGUF type")
    case("duplicate_key", lambda g: g.kv.append(list(g.kv[0])), message="duplicate key")
    case("alignment_string", lambda g: g.set("general.alignment", STR, "32"), message="general.alignment")
    case("alignment_zero", lambda g: g.set("general.alignment", U32, 0), message="alignment")
    case("alignment_not_power_of_two", lambda g: g.set("general.alignment", U32, 48), message="alignment")
    case("alignment_2g", lambda g: g.set("general.alignment", U32, 1 << 31))
    # The tensor directory.
    first = base.tensors[0]["name"].decode()
    case("tensor_name_64_bytes", lambda g: g.tensors[0].update(name=b"n" * 64), message="too long")
    case("tensor_name_past_end", lambda g: g.tensors[-1].update(name=b"x" * 100000, payload=b""))
    case("tensor_duplicate_name", lambda g: g.tensors[1].update(name=g.tensors[0]["name"]),
         message="duplicate tensor name")
    case("tensor_five_dims", lambda g: g.tensor(first).update(ne=[1, 1, 1, 1, 1]), message="number of dimensions")
    case("tensor_negative_dim", lambda g: g.tensor(first).update(ne=[-3, 3]), message="invalid number of elements")
    case("tensor_dims_overflow", lambda g: g.tensor(first).update(ne=[1 << 32, 1 << 32, 1 << 32]), message="overflow")
    case("tensor_type_invalid", lambda g: g.tensor(first).update(type=99), message="invalid ggml type")
    case("tensor_type_removed", lambda g: g.tensor(first).update(type=4), message="block size")
    case("tensor_q4_0_split_block", lambda g: g.tensor(first).update(type=2, ne=[33, 1]), message="block size")
    case("tensor_offset_misaligned", lambda g: g.tensors[1].update(offset=len(g.tensors[0]["payload"]) + 1),
         message="has offset")
    case("tensor_offsets_overlapping", lambda g: g.tensors[1].update(offset=0), message="has offset")
    case("tensor_offset_huge", lambda g: g.tensors[-1].update(offset=1 << 62), message="has offset")
    case("tensor_4tb_declared", lambda g: g.tensors.append(
        {"name": b"huge", "ne": [1 << 20, 1 << 20], "type": 0, "payload": b""}),
        message="file truncated or tensor sizes exceed file")
    case("tensor_zero_elements", lambda g: g.tensor("enc.pre_encode.out.weight").update(ne=[0, 8], payload=b""),
         message="shape mismatch")
    case("tensor_wrong_type", lambda g: g.tensor("enc.pre_encode.out.weight").update(type=26), message="type mismatch")

    def many_tensors(g):
        g.tensors += [{"name": f"z{i}".encode(), "ne": [0], "type": 0, "payload": b""} for i in range(20000)]
    case("tensors_20000_empty", many_tensors, 0, "-")
    case("kv_30000_small", lambda g: g.kv.extend([f"k{i}".encode(), value(U8, 1)] for i in range(30000)), 0, "-")
    # Metadata the loader and the family read.
    case("arch_missing", lambda g: g.drop("general.architecture"), 4, "!")
    case("arch_uint", lambda g: g.set("general.architecture", U32, 7), 4, "!")
    case("arch_capitalised", lambda g: g.set("general.architecture", STR, "Parakeet"), 5, "!")
    case("arch_empty", lambda g: g.set("general.architecture", STR, ""), 5, "!")
    case("variant_number", lambda g: g.set("stt.variant", U32, 1), 4, "!")
    case("variant_array", lambda g: g.set("stt.variant", ARR, (STR, ["a"])), 4, "!")
    case("languages_ints", lambda g: g.set("general.languages", ARR, (I32, [1, 2])), 4, "!")
    case("languages_nested", lambda g: g.set("general.languages", ARR, (ARR, [])), message="invalid GGUF type")
    case("capability_flag_string", lambda g: g.set("stt.capability.streaming", STR, "yes"), 4, "!")
    case("frontend_largest", lambda g: g.set("stt.frontend.num_mels", U32, 1024).set("stt.frontend.n_fft", U32, 65536),
         message="must be at most 8388608 weights")
    p = "stt.parakeet.encoder."
    for i, (key, vtype, v, msg) in enumerate([
            (p + "d_model", U32, 0xFFFFFFFF, ""), (p + "d_model", U32, 1 << 30, ""), (p + "n_heads", U32, 0, ""),
            (p + "n_layers", U32, 0xFFFFFFFF, ""), (p + "n_layers", U32, 1000000, ""), (p + "d_ff", U32, 0, ""),
            (p + "conv_kernel", U32, 0xFFFFFFFF, ""), (p + "subsampling_channels", U32, 1 << 31, ""),
            (p + "pos_emb_max_len", U32, 0xFFFFFFFF, "pos_emb_max_len"),
            (p + "att_context_left", I32, 0x7FFFFFFF, "contexts"), (p + "att_context_right", I32, -2, "contexts"),
            (p + "att_context_size_choices", ARR, (I32, [0x7FFFFFFF, 0x7FFFFFFF]), ""),
            (p + "n_layers", STR, "1", ""), (p + "use_bias", U32, 1, ""),
            ("stt.frontend.num_mels", U32, 0xFFFFFFFF, ""), ("stt.frontend.num_mels", U32, 1024, ""),
            ("stt.frontend.n_fft", U32, 1 << 30, ""), ("stt.frontend.n_fft", U32, 0, ""),
            ("stt.frontend.hop_length", U32, 0, ""), ("stt.frontend.win_length", U32, 0, ""),
            ("stt.frontend.sample_rate", U32, 0, ""), ("stt.frontend.dither", F32, float("nan"), "dither"),
            ("tokenizer.ggml.tokens", ARR, (STR, []), "!"), ("tokenizer.ggml.tokens", ARR, (U8, [1, 2, 3, 4]), "!"),
            ("tokenizer.ggml.scores", ARR, (F32, [0.0]), "!"), ("tokenizer.ggml.model", U32, 1, "!"),
    ]):
        case(f"key{i:02}_{key.rsplit('.', 1)[1]}", lambda g, key=key, vtype=vtype, v=v: g.set(key, vtype, v), 4, msg)
    # Odd but harmless: extra tokens and unknown token types load.
    case("tokens_40000", lambda g: g.set("tokenizer.ggml.tokens", ARR, (STR, ["a"] * 40000)), 0, "-")
    case("token_types_unknown", lambda g: g.set("tokenizer.ggml.token_type", ARR, (I32, [9] * 4)), 0, "-")
    case("tokenizer_model_unknown", lambda g: g.set("tokenizer.ggml.model", STR, "x" * 1000), 2, "!")


def chunked_cases(c: Corpus, chunked: Gguf, regular: Gguf, rnnt: Gguf):
    """The streaming styles' contexts and menus; the files that load are streamed too (a model
    that cannot stream refuses with 2, never hangs)."""
    c.add("parakeet_chunked.gguf", chunked.build()[0], 0, "-", 2)

    def case(name, base, edits, status=4, message="", stream=None):
        g = base.copy()
        for key, vtype, v in edits:
            g.set(key, vtype, v)
        c.add(name + ".gguf", g.build()[0], status, message, stream)

    p = "stt.parakeet.encoder."
    style = p + "att_context_style"
    rc = (style, STR, "chunked_limited_with_rc")
    menus = [(p + "att_chunk_left_choices", ARR, (I32, [4])), (p + "att_chunk_chunk_choices", ARR, (I32, [2])),
             (p + "att_chunk_right_choices", ARR, (I32, [1]))]
    no_norm = ("stt.frontend.normalize", STR, "none")
    says_streaming = ("stt.capability.streaming", BOOL, True)
    case("chunked_streams", chunked, [no_norm], 0, "-", 0)
    # Unlimited contexts load; such a model never streams, whatever the file says.
    case("chunked_right_unlimited", chunked, [(p + "att_context_right", I32, -1), no_norm, says_streaming], 0, "-", 2)
    case("chunked_left_unlimited", chunked, [(p + "att_context_left", I32, -1), no_norm, says_streaming], 0, "-", 2)
    case("chunked_left_zero", chunked, [(p + "att_context_left", I32, 0), no_norm, says_streaming], 0, "-", 2)
    case("chunked_context_negative", chunked, [(p + "att_context_right", I32, -7)], 4, "contexts")
    case("chunked_menu_odd", chunked, [(p + "att_context_size_choices", ARR, (I32, [4, 1, 4]))], 4, "odd length 3")
    case("chunked_menu_inconsistent", chunked, [(p + "att_context_size_choices", ARR, (I32, [4, 2]))], 4,
         "GGUF is inconsistent")
    case("chunked_menu_huge", chunked, [(p + "att_context_size_choices", ARR, (I32, [4, 1, 0x7FFFFFFF, 1]))], 4,
         "att_context_size_choices values must be in")
    case("chunked_menu_strings", chunked, [(p + "att_context_size_choices", ARR, (STR, ["4", "1"]))], 4,
         "wrong type")
    case("chunked_style_unknown", chunked, [(style, STR, "chunked")], 4, "unsupported att_context_style")
    # Only an RNN-T head streams.
    case("buffered", regular, [rc] + menus, 0, "-", 2)
    case("buffered_rnnt", rnnt, [rc] + menus, 0, "-", 0)
    case("buffered_chunk_zero", rnnt, [rc] + menus[:1] + [(p + "att_chunk_chunk_choices", ARR, (I32, [0]))] +
         menus[2:], 0, "-", 2)
    case("buffered_menus_minus_one", rnnt, [rc] + [(key, ARR, (I32, [-1])) for key, _, _ in menus], 0, "-", 2)
    case("buffered_left_minus_one", rnnt, [rc, (p + "att_chunk_left_choices", ARR, (I32, [-1]))] + menus[1:], 0, "-",
         2)
    case("buffered_without_menus", regular, [rc], 4, "requires non-empty")
    case("buffered_menu_empty", regular, [rc] + menus[:2] + [(p + "att_chunk_right_choices", ARR, (I32, []))], 4,
         "got 1/1/0 entries")
    case("buffered_menu_huge", regular, [rc] + menus[1:] + [(p + "att_chunk_left_choices", ARR, (I32, [1 << 30]))], 4,
         "att_chunk_left_choices values must be in")
    case("buffered_menu_negative", regular, [rc] + menus[:2] + [(p + "att_chunk_right_choices", ARR, (I32, [-5]))], 4,
         "att_chunk_right_choices values must be in")
    case("buffered_menu_type", regular, [rc] + menus[:2] + [(p + "att_chunk_right_choices", ARR, (F32, [1.0]))], 4,
         "wrong type")
    case("buffered_stem_causal", chunked, [rc] + menus, 4, "enc.pre_encode.out.weight")


def edited_cases(c: Corpus, base: Gguf, prefix: str, edits):
    """One file per (name, edit, status, message): metadata set with (key, type, value) triples, or a
    function that changes the parsed file."""
    for name, edit, status, message in edits:
        g = base.copy()
        if callable(edit):
            edit(g)
        else:
            for key, vtype, v in edit:
                g.set(key, vtype, v)
        c.add(f"{prefix}_{name}.gguf", g.build()[0], status, message)


def gigaam_cases(c: Corpus, out_dir: pathlib.Path):
    """Both GigaAM heads load; cut files, out-of-range and inconsistent geometries and front ends,
    and tensors of the wrong shape or type are refused."""
    geometry = {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "conv_kernel": 3, "subs_kernel": 3, "mels": 8,
                "vocab": 4, "pred": 4, "joint": 4, "n_fft": 64, "win": 64, "hop": 32, "seed": 3}
    ctc = small_base(out_dir, "gigaam", "gigaam_ctc.gguf", dict(geometry, head="ctc"))
    rnnt = small_base(out_dir, "gigaam", "gigaam_rnnt.gguf", dict(geometry, head="rnnt"))
    data, marks = ctc.build()
    c.add("gigaam_ctc.gguf", data, 0, "-")
    c.add("gigaam_rnnt.gguf", rnnt.build()[0], 0, "-")
    c.cuts("gigaam_ctc.gguf", data, marks, 4)
    e, f = "stt.gigaam.encoder.", "stt.frontend."
    edited_cases(c, ctc, "gigaam", [
        ("d_model_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("d_model_huge", [(e + "d_model", U32, 1 << 30)], 4, "head.feat_in"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "invariant d_model"),
        ("layers_huge", [(e + "n_layers", U32, 1000000)], 4, "exceed the supported sizes"),
        ("layers_zero", [(e + "n_layers", U32, 0)], 4, "must be positive"),
        ("conv_kernel_huge", [(e + "conv_kernel", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("subs_kernel_zero", [(e + "subs_kernel_size", U32, 0)], 4, "must be positive"),
        ("subs_kernel_even", [(e + "subs_kernel_size", U32, 2)], 4, "must be odd"),
        ("feat_in_wide", [(e + "feat_in", U32, 4096)], 4, "frontend.num_mels"),
        ("attention_type", [(e + "self_attention_model", U32, 1)], 4, "missing or wrong type"),
        ("head_kind_type", [("stt.gigaam.head_kind", U32, 1)], 4, "missing or wrong type"),
        ("classes_huge", [("stt.gigaam.head.num_classes", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("classes_zero", [("stt.gigaam.head.num_classes", U32, 0)], 4, "num_classes"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("window_past_fft", [(f + "win_length", U32, 65)], 4, "win_length"),
        ("fft_zero", [(f + "n_fft", U32, 0)], 4, "n_fft"),
        ("fft_huge", [(f + "n_fft", U32, 1 << 30)], 4, "n_fft"),
        ("mels_huge", [(f + "num_mels", U32, 0xFFFFFFFF), (e + "feat_in", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("rate_zero", [(f + "sample_rate", U32, 0)], 4, "sample_rate"),
        ("clamp_text", [(f + "log_clamp_max", STR, "1e9")], 4, "missing or wrong type"),
        ("window_short", lambda g: g.tensor("frontend.window").update(ne=[32], payload=bytes(128)), 4,
         "shape mismatch"),
        ("filterbank_q8", lambda g: g.tensor("frontend.mel_filterbank").update(type=8), 4, ""),
        ("head_transposed", lambda g: g.tensor("head.ctc.weight").update(ne=[1, 5, 8]), 4, "shape mismatch"),
    ])
    p = "stt.gigaam.predictor."
    edited_cases(c, rnnt, "gigaam_rnnt", [
        ("lstm_layers_two", [(p + "n_layers", U32, 2)], 4, "one-layer prediction network"),
        ("lstm_layers_zero", [(p + "n_layers", U32, 0)], 4, "one-layer prediction network"),
        ("pred_hidden_huge", [(p + "hidden", U32, 1 << 28)], 4, "predictor.hidden"),
        ("vocab_mismatch", [(p + "vocab", U32, 4)], 4, "pred_vocab (4) != joint_n_classes (5)"),
        ("joint_zero", [("stt.gigaam.joint.hidden", U32, 0)], 4, "joint.hidden"),
        ("embed_short", lambda g: g.tensor("pred.embed.weight").update(ne=[4, 4], payload=bytes(64)), 4,
         "shape mismatch"),
        ("lstm_bias_missing", lambda g: g.tensors.remove(g.tensor("pred.lstm.0.bias")), 4, "missing tensor"),
    ])


def medasr_cases(c: Corpus, out_dir: pathlib.Path):
    """A MedASR model loads; cut files, out-of-range and inconsistent geometries, a blank past the
    vocabulary and raw batch norms of the wrong type are refused."""
    base = small_base(out_dir, "medasr", "medasr.gguf",
                      {"hidden": 8, "n_heads": 2, "intermediate": 16, "n_layers": 1, "conv_kernel": 3, "sub_kernel": 3,
                       "sub_channels": 4, "mels": 8, "vocab": 6, "n_fft": 64, "win": 64, "hop": 32, "seed": 3})
    data, marks = base.build()
    c.add("medasr.gguf", data, 0, "-")
    c.cuts("medasr.gguf", data, marks, 4)
    e, f = "stt.medasr.encoder.", "stt.frontend."
    edited_cases(c, base, "medasr", [
        ("hidden_max", [(e + "hidden", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("hidden_zero", [(e + "hidden", U32, 0)], 4, "must be positive"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "invariant hidden"),
        ("layers_huge", [(e + "n_layers", U32, 1000000)], 4, "exceed the supported sizes"),
        ("sub_kernel_zero", [(e + "sub_kernel", U32, 0)], 4, "must be positive"),
        ("sub_kernel_huge", [(e + "sub_kernel", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("sub_stride_one", [(e + "sub_stride", U32, 1)], 4, "unsupported subsampling shape"),
        ("mel_bins_wide", [(e + "num_mel_bins", U32, 4096)], 4, "frontend.num_mels"),
        ("max_pos_emb_max", [(e + "max_pos_emb", U32, 0x7FFFFFFF)], 0, "-"),
        ("eps_nan", [(e + "layer_norm_eps", F32, float("nan"))], 0, "-"),
        ("rope_type_number", [(e + "rope_type", U32, 0)], 4, "missing or wrong type"),
        ("blank_past_vocab", [("stt.medasr.ctc.blank_id", U32, 6)], 4, "must be below ctc.vocab_size"),
        ("blank_max", [("stt.medasr.ctc.blank_id", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("vocab_zero", [("stt.medasr.ctc.vocab_size", U32, 0)], 4, "vocab_size"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("rate_zero", [(f + "sample_rate", U32, 0)], 4, "sample_rate"),
        ("fft_odd", [(f + "n_fft", U32, 63)], 4, ""),
        ("running_var_f16", lambda g: g.tensor("enc.blocks.0.conv_bn.running_var").update(type=1, payload=bytes(16)), 4,
         "type mismatch"),
        ("bn_weight_missing", lambda g: g.tensors.remove(g.tensor("enc.blocks.0.conv_bn.weight")), 4,
         "missing tensor"),
        ("projection_short", lambda g: g.tensor("ctc.proj.weight").update(ne=[1, 8, 5], payload=bytes(160)), 4,
         "shape mismatch"),
    ])


def sensevoice_cases(c: Corpus, base: Gguf):
    """Prompt rows past the 16-row table, LFR keys out of bounds, short CMVN tables, layer counts
    that would size tables without bound."""
    data, marks = base.build()
    c.add("sensevoice.gguf", data, 0, "-")
    c.cuts("sensevoice.gguf", data, marks, 4)

    s, e, f = "stt.sensevoice.special.", "stt.sensevoice.encoder.", "stt.frontend."
    row = "is not a row of enc.embed.weight"
    edited_cases(c, base, "sensevoice", [
        ("lang_auto_16", [(s + "lang_auto", U32, 16)], 4, row),
        ("woitn_max", [(s + "woitn", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("withitn_2g", [(s + "withitn", U32, 1 << 31)], 4, "out of range"),
        ("lang_ko_signed", [(s + "lang_ko", I32, -1)], 4, "missing or wrong type"),
        ("lfr_n_zero", [(f + "lfr_n", U32, 0)], 4, "frontend dimensions must be positive"),
        ("lfr_m_zero", [(f + "lfr_m", U32, 0)], 4, "frontend dimensions must be positive"),
        ("lfr_m_max", [(f + "lfr_m", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("lfr_m_past_width", [(f + "lfr_m", U32, 4)], 4, "must equal num_mels"),
        ("lfr_m_huge", [(f + "lfr_m", U32, 1 << 20), (e + "d_input", U32, 1 << 22)], 4, "lfr_m must be 1 to 64"),
        ("lfr_n_huge", [(f + "lfr_n", U32, 100000)], 4, "lfr_n must be 1 to 64"),
        ("mels_product_overflow", [(f + "num_mels", U32, 1 << 30), (f + "lfr_m", U32, 8)], 4, "must equal num_mels"),
        ("window_huge", [(f + "win_length", U32, 1 << 30)], 4, "frame_length"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "frontend dimensions must be positive"),
        ("blocks_huge", [(e + "n_blocks", U32, 1 << 30)], 4, "must be at most"),
        ("tp_blocks_huge", [(e + "tp_blocks", U32, 0x7FFFFFFF)], 4, "must be at most"),
        ("kernel_even", [(e + "kernel_size", U32, 2)], 4, "kernel must be positive and odd"),
        ("kernel_huge", [(e + "kernel_size", U32, 0x7FFFFFFF)], 4, "shape mismatch"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams invalid"),
        ("attention_rel", [(e + "attention_type", STR, "rel_pos")], 4, "unsupported attention type"),
        ("tp_blocks_zero", [(e + "tp_blocks", U32, 0)], 0, "-"),
        ("cmvn_short", lambda g: g.tensor("frontend.cmvn.shift").update(ne=[5], payload=bytes(20)), 4,
         "shape mismatch"),
        ("cmvn_empty", lambda g: g.tensor("frontend.cmvn.scale").update(ne=[0], payload=b""), 4, "shape mismatch"),
        ("cmvn_f16", lambda g: g.tensor("frontend.cmvn.scale").update(type=1, payload=bytes(24)), 4, "type mismatch"),
        ("prompt_table_15_rows", lambda g: g.tensor("enc.embed.weight").update(ne=[12, 15], payload=bytes(720)), 4,
         "shape mismatch"),
        ("head_other_vocabulary", lambda g: g.tensor("ctc.head.weight").update(ne=[8, 18], payload=bytes(576)), 4,
         "shape mismatch"),
        ("memory_kernel_q8", lambda g: g.tensor("enc.encoders.0.attn.fsmn.weight").update(type=8, ne=[32, 1, 8],
                                                                                          payload=bytes(272)), 4,
         "type mismatch"),
        ("no_prompt_table", lambda g: g.tensors.remove(g.tensor("enc.embed.weight")), 4, "missing tensor"),
    ])


def canary_cases(c: Corpus, out_dir: pathlib.Path):
    """A Canary model loads; cut files, geometries the graphs cannot build, front ends that cannot
    frame, token ids past the vocabulary, no language tokens and a token table of the wrong shape or
    type are refused."""
    base = small_base(out_dir, "canary", "canary.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "kernel": 3, "channels": 2,
                       "dec_d_model": 8, "dec_heads": 2, "dec_ff": 16, "dec_layers": 1, "max_position": 16,
                       "text": ["\u2581a", "b"], "seed": 3})
    data, marks = base.build()
    c.add("canary.gguf", data, 0, "-")
    c.cuts("canary.gguf", data, marks, 4)
    e, d, s, f = "stt.canary.encoder.", "stt.canary.decoder.", "stt.canary.special.", "stt.frontend."
    vocab = 19

    def drop_languages(g):
        for code in ("en", "de", "fr"):
            g.drop(s + "lang." + code + "_id")

    edited_cases(c, base, "canary", [
        ("widths_differ", [(d + "d_model", U32, 16)], 4, "and the file has no enc.proj"),
        ("factor_4", [(e + "subsampling_factor", U32, 4)], 4, "unsupported geometry"),
        ("mels_64", [(f + "num_mels", U32, 64)], 4, "unsupported geometry"),
        ("kernel_even", [(e + "conv_kernel", U32, 2)], 4, "must be odd"),
        ("layers_huge", [(e + "n_layers", U32, 1 << 30)], 4, "exceed the supported sizes"),
        ("dec_layers_huge", [(d + "n_layers", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("pos_emb_huge", [(e + "pos_emb_max_len", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("vocab_max", [(d + "vocab_size", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("positions_10", [(d + "max_position", U32, 10)], 4, "must be at least 11"),
        ("fft_zero", [(f + "n_fft", U32, 0)], 4, "must be a power of 2"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("window_past_fft", [(f + "win_length", U32, 4096)], 4, "win_length"),
        ("rate_zero", [(f + "sample_rate", U32, 0)], 4, "sample_rate"),
        ("sot_max", [(s + "startoftranscript_id", U32, 0xFFFFFFFF)], 4, "must be a token id"),
        ("pnc_2g", [(s + "pnc_id", U32, 1 << 31)], 4, "outside the vocabulary"),
        ("eos_past_vocab", [(s + "endoftext_id", I32, vocab)], 4, "outside the vocabulary"),
        ("lang_past_vocab", [(s + "lang.en_id", I32, 1000)], 4, "outside the vocabulary"),
        ("no_languages", drop_languages, 4, "no language tokens"),
        ("embedding_short", lambda g: g.tensor("dec.embed.token.weight").update(ne=[8, 5], payload=bytes(160)), 4,
         "dec.embed.token.weight shape [8,5] expected [8,19]"),
        ("embedding_i32", lambda g: g.tensor("dec.embed.token.weight").update(type=26), 4, "cannot be read"),
        ("positions_short", lambda g: g.tensor("dec.embed.pos_enc").update(ne=[8, 8], payload=bytes(256)), 4,
         "shape mismatch"),
        ("no_head_bias", lambda g: g.tensors.remove(g.tensor("dec.head.bias")), 4, "missing tensor"),
    ])


def legacy_cases(c: Corpus, base: Legacy):
    data, marks = base.build()
    c.add("whisper_legacy.bin", data, 0, "-")
    c.cuts("whisper_legacy.bin", data, marks, 4)

    def case(name, edit, status=4, message=""):
        f = base.copy()
        edit(f)
        c.add(name + ".bin", f.build()[0], status, message)

    def hp(i, v):
        return lambda f: f.hparams.__setitem__(i, v)

    w = "whisper-bin: "
    geometry = w + "hparams do not match a known Whisper geometry"
    for i, v in [(0, 51863), (0, -1), (1, 0), (1, 4097), (2, 0), (2, -4), (3, 0), (3, -1), (4, 65), (4, 0x7FFFFFFF),
                 (5, -1), (8, 0), (9, 64), (9, 0x7FFFFFFF), (10, 31), (10, -0x80000000)]:
        case(f"hp{i}_{v}".replace("-", "m"), hp(i, v), 5, geometry)
    # Widths whose derived sizes (the 4x feed-forward width) do not fit an int.
    case("audio_state_2g", lambda f: f.hparams.__setitem__(2, 1 << 30), 5, geometry)
    case("text_state_2g", lambda f: f.hparams.__setitem__(6, 0x7FFFFFFF), 5, geometry)
    case("audio_state_huge_heads", lambda f: f.hparams.__setitem__(2, 4 * 1000000) or f.hparams.__setitem__(3, 1000000))
    case("n_mel_wrong", lambda f: setattr(f, "n_mel", 128), 4, "disagrees with hparams")
    case("n_fft_negative", lambda f: setattr(f, "n_fft", -201), 4, "invalid mel filter dims")
    case("n_fft_huge", lambda f: setattr(f, "n_fft", 0x7FFFFFFF), 4, "is not 201")
    case("filters_short", lambda f: setattr(f, "filters", f.filters[:1000]) or setattr(f, "vocab", []) or
         setattr(f, "tensors", []), 4, "short read on mel filterbank")
    case("vocab_count_negative", lambda f: setattr(f, "vocab_count", -1), 4, "implausible vocab count")
    case("vocab_count_huge", lambda f: setattr(f, "vocab_count", 0x7FFFFFFF), 4, "implausible vocab count")
    case("vocab_count_past_end", lambda f: setattr(f, "vocab_count", 51864 + 64) or setattr(f, "tensors", []), 4,
         "short read on vocab token 2 length")
    case("token_length_huge", lambda f: f.vocab.__setitem__(1, (0xFFFFFFFF, b"")), 4,
         "vocab token 1 claims absurd length 4294967295")
    case("token_1025", lambda f: f.vocab.__setitem__(1, b"q" * 1025), 4, "claims absurd length 1025")
    case("token_past_end", lambda f: f.vocab.__setitem__(1, (1000, b"q" * 10)) or setattr(f, "tensors", []), 4,
         "short read on vocab token 1 body")
    case("no_tensors", lambda f: setattr(f, "tensors", []), 4, "file declares no tensors")
    t0 = base.tensors[0]["name"].decode()
    for name, change, msg in [
            ("dims_zero", {"n_dims": 0}, "n_dims=0 out of range"), ("dims_negative", {"n_dims": -1}, "out of range"),
            ("dims_five", {"n_dims": 5}, "n_dims=5 out of range"),
            ("name_len_zero", {"name_len": 0}, "name_len=0 out of range"),
            ("name_len_negative", {"name_len": -5}, "out of range"),
            ("name_len_huge", {"name_len": 0x7FFFFFFF}, "out of range"),
            ("type_negative", {"type": -1}, "unknown ttype -1"), ("type_q8_1", {"type": 9}, "unknown ttype 9"),
            ("type_huge", {"type": 0x7FFFFFFF}, "unknown ttype"),
            ("dim_zero", {"ne": [0, 4]}, "non-positive"), ("dim_negative", {"ne": [4, -4]}, "non-positive"),
            ("dims_overflow", {"ne": [0x7FFFFFFF] * 4}, "0 nbytes"),
            ("payload_4tb", {"ne": [1 << 20, 1 << 20]}, "payload runs past end of file"),
            ("q4_0_split_block", {"type": 2, "ne": [4, 4]}, "0 nbytes"),
            ("k_quant_split_block", {"type": 12, "ne": [4, 64]}, "0 nbytes"),
            ("wrong_shape", {"ne": [4, 2], "payload": bytes(16)}, "shape mismatch"),
            ("name_unknown", {"name": b"encoder.conv9.weight"}, "missing tensor"),
    ]:
        case("tensor_" + name, lambda f, change=change: f.tensor(t0).update(change), 4, msg)
    case("tensor_duplicate", lambda f: f.tensors.append(dict(f.tensors[0])), 4, "duplicate tensor")
    case("tensor_missing", lambda f: f.tensors.pop(5), 4, "missing tensor")
    # An unknown tensor is reported at info level (it is a model this build cannot use yet).
    case("tensor_extra", lambda f: f.tensors.append({"name": b"extra", "type": 0, "ne": [1], "payload": bytes(4)}),
         4, "!")
    case("tensor_header_cut", lambda f: f.tensors.append({"name": b"", "type": 0, "ne": [], "n_dims": 1, "name_len": 1,
                                                         "payload": b""}), 4, "truncated tensor")
    case("tensors_20000_unknown", lambda f: f.tensors.extend(
        {"name": b"u%d" % i, "type": 0, "ne": [1], "payload": bytes(4)} for i in range(20000)), 4, "!")
    case("gguf_magic", lambda f: setattr(f, "magic", 0x46554747), 4, "")


def cohere_cases(c: Corpus, out_dir: pathlib.Path):
    """A Cohere ASR model loads; cut files, sizes past any model, geometries the graphs cannot take, a
    decoder too short for its prompt, a tokenizer without an end of text and misshapen decoder
    tensors are refused."""
    base = small_base(out_dir, "cohere", "cohere.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "kernel": 3, "channels": 2, "hidden": 8,
                       "dec_heads": 2, "inner": 16, "dec_layers": 1, "max_seq_len": 16, "words": 4, "seed": 3})
    data, marks = base.build()
    c.add("cohere.gguf", data, 0, "-")
    c.cuts("cohere.gguf", data, marks, 4)
    e, d, f = "stt.cohere.encoder.", "stt.cohere.decoder.", "stt.frontend."
    vocab = 15
    edited_cases(c, base, "cohere", [
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("layers_huge", [(e + "n_layers", U32, 1000000)], 4, "exceed the supported sizes"),
        ("kernel_huge", [(e + "conv_kernel", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("kernel_even", [(e + "conv_kernel", U32, 4)], 4, "must be odd"),
        ("positions_huge", [(d + "max_seq_len", U32, 1000000)], 4, "exceed the supported sizes"),
        ("positions_short", [(d + "max_seq_len", U32, 5)], 4, "the prompt and one token"),
        ("decoder_heads_zero", [(d + "n_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("encoder_frames_huge", [(e + "pos_emb_max_len", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("subsampling_4", [(e + "subsampling_factor", U32, 4)], 4, "unsupported geometry"),
        ("mels_wide", [(f + "num_mels", U32, 4096)], 4, "unsupported geometry"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "frontend dimensions must be positive"),
        ("fft_huge", [(f + "n_fft", U32, 1 << 30)], 4, "n_fft"),
        ("fft_odd", [(f + "n_fft", U32, 401), (f + "win_length", U32, 400)], 4, "must be a power of 2"),
        ("band_nan", [(f + "f_max", F32, float("nan"))], 4, "mel band invalid"),
        ("activation_number", [(d + "activation", U32, 1)], 4, "missing or wrong type"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("eos_past_vocab", [("tokenizer.ggml.eos_token_id", U32, 1000)], 4, "!"),
        ("embedding_narrow", lambda g: g.tensor("dec.embed.token.weight").update(ne=[4, vocab], payload=bytes(16 * vocab)),
         4, "dec.embed.token.weight ne[0]=4, expected 8"),
        ("embedding_short", lambda g: g.tensor("dec.embed.token.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "shape mismatch"),
        ("positions_table_short", lambda g: g.tensor("dec.embed.pos_enc").update(ne=[8, 8], payload=bytes(256)), 4,
         "shape mismatch"),
        ("head_bias_missing", lambda g: g.tensors.remove(g.tensor("head.bias")), 4, "missing tensor"),
        ("running_var_f16", lambda g: g.tensor("enc.blocks.0.conv.bn.running_var").update(type=1, payload=bytes(16)), 4,
         "type mismatch"),
    ])


def moonshine_cases(c: Corpus, out_dir: pathlib.Path):
    """A Moonshine model loads and refuses streams; cut files, sizes past any model, stems that
    cannot frame, geometries and options the graphs do not build, token ids outside the vocabulary
    and misshapen tensors are refused."""
    base = small_base(out_dir, "moonshine", "moonshine.gguf",
                      {"d_model": 8, "n_heads": 2, "ffn": 16, "n_layers": 1, "dec_ffn": 8, "dec_layers": 1,
                       "channels": 8, "kernels": [5, 3, 3], "strides": [4, 2, 2], "max_pos": 16, "words": 4,
                       "seed": 3})
    data, marks = base.build()
    c.add("moonshine.gguf", data, 0, "-", stream=2)
    c.cuts("moonshine.gguf", data, marks, 4)
    e, d, m, f = "stt.moonshine.encoder.", "stt.moonshine.decoder.", "stt.moonshine.", "stt.frontend."
    stem = m + "conv_stem."
    vocab = 7
    edited_cases(c, base, "moonshine", [
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("heads_uneven", [(e + "n_heads", U32, 3)], 4, "not divisible by n_heads"),
        ("decoder_heads_zero", [(d + "n_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("widths_differ", [(d + "d_model", U32, 16)], 4, "cross-attn would mismatch"),
        ("layers_huge", [(e + "n_layers", U32, 1 << 30)], 4, "exceed the supported sizes"),
        ("positions_huge", [(d + "max_position_embeddings", U32, 1000000)], 4, "exceed the supported sizes"),
        ("padding_huge", [(m + "pad_head_dim_to_multiple_of", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("stride_zero", [(stem + "strides", ARR, (U32, [4, 0, 2]))], 4, "kernel sizes and strides must be"),
        ("kernel_negative", [(stem + "kernel_sizes", ARR, (I32, [5, -3, 3]))], 4, "kernel sizes and strides must be"),
        ("stem_two_strides", [(stem + "strides", ARR, (U32, [4, 2]))], 4, "expected 3 entries each"),
        ("stem_float_channels", [(stem + "channels", ARR, (F32, [8.0, 8.0, 8.0]))], 4, "not u32/i32"),
        ("stem_scalar_kernels", [(stem + "kernel_sizes", U32, 5)], 4, "is not an array"),
        ("channels_disagree", [(stem + "channels", ARR, (U32, [8, 8, 4]))], 4, "disagree with enc_d_model"),
        ("groups_two", [(stem + "groupnorm_num_groups", U32, 2)], 4, "num_groups=1"),
        ("rotary_nan", [(m + "partial_rotary_factor", F32, float("nan"))], 4, "invalid partial_rotary_factor"),
        ("rotary_string", [(m + "partial_rotary_factor", STR, "0.9")], 4, "has wrong type"),
        ("frontend_mel", [(f + "type", STR, "mel")], 4, "unsupported frontend type"),
        ("rate_8k", [(f + "sample_rate", U32, 8000)], 4, "only 16000 Hz"),
        ("untied_head", [(d + "tie_word_embeddings", BOOL, False)], 4, "tie_word_embeddings=false"),
        ("attention_bias", [(m + "attention_bias", BOOL, True)], 4, "attention_bias=true"),
        ("activation_relu", [(e + "activation", STR, "relu")], 4, "encoder activation"),
        ("start_past_vocab", [(m + "decoder_start_token_id", U32, vocab)], 4, "token ids must be < vocab_size"),
        ("eos_unset", [(m + "eos_token_id", U32, 0xFFFFFFFF)], 4, "special token IDs must be set"),
        ("eos_missing", lambda g: g.drop(m + "eos_token_id"), 4, ""),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 5], payload=bytes(160)), 4,
         "dec.token_embd.weight"),
        ("stem_kernel_wide", lambda g: g.tensor("enc.conv.1.weight").update(ne=[4, 8, 8], payload=bytes(1024)), 4,
         "enc.conv.1.weight"),
        ("no_final_norm", lambda g: g.tensors.remove(g.tensor("enc.final_norm.weight")), 4, "missing tensor"),
        ("norm_f16", lambda g: g.tensor("dec.final_norm.weight").update(type=1, payload=bytes(16)), 4,
         "type mismatch"),
    ])


def moonshine_streaming_cases(c: Corpus, out_dir: pathlib.Path):
    """A streaming Moonshine model loads and streams (one whose position table ends before the
    stream does reports the cut); cut files, sizes past any model, windows without keys, geometries
    the graphs do not build, token ids outside the vocabulary and misshapen tensors are refused."""
    cfg = {"d_model": 8, "n_heads": 2, "ffn": 16, "n_layers": 1, "windows": [[3, 2]], "frame_len": 80,
           "dec_ffn": 8, "dec_layers": 1, "max_pos": 64, "words": 4, "seed": 3}
    base = small_base(out_dir, "moonshine_streaming", "moonshine_streaming.gguf", cfg)
    data, marks = base.build()
    c.add("moonshine_streaming.gguf", data, 0, "-", stream=0)
    c.cuts("moonshine_streaming.gguf", data, marks, 4)
    short = small_base(out_dir, "moonshine_streaming", "moonshine_streaming_short_table.gguf", {**cfg, "max_pos": 16})
    c.add("moonshine_streaming_short_table.gguf", short.build()[0], 0, "-", stream=18)
    e, d, m, f = "stt.moonshine_streaming.encoder.", "stt.moonshine_streaming.decoder.", "stt.moonshine_streaming.", \
        "stt.frontend."
    vocab = 7
    edited_cases(c, base, "moonshine_streaming", [
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("attention_wide", [(e + "head_dim", U32, 8)], 4, "encoder d_model (8) < n_heads (2) * head_dim (8)"),
        ("decoder_heads_uneven", [(d + "head_dim", U32, 3)], 4, "decoder d_model (8) != n_heads (2) * head_dim (3)"),
        ("layers_huge", [(e + "n_layers", U32, 1 << 20)], 4, "sliding_windows length 2 != 2 * n_layers (1048576)"),
        ("positions_huge", [(d + "max_position_embeddings", U32, 1000000)], 4, "exceed the supported sizes"),
        ("padding_huge", [(m + "pad_head_dim_to_multiple_of", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("frame_len_zero", [(e + "frame_len", U32, 0)], 4, "invalid encoder frame_len=0"),
        ("frame_len_huge", [(e + "frame_len", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("windows_empty", [(e + "sliding_windows", ARR, (U32, [0, 0]))], 4, "sliding_windows of layer 0 must be"),
        ("windows_wrapped", [(e + "sliding_windows", ARR, (U32, [3, 0xFFFFFFFF]))], 4,
         "sliding_windows of layer 0 must be"),
        ("windows_huge", [(e + "sliding_windows", ARR, (U32, [3, 0x7FFFFFFF]))], 4, "exceed the supported sizes"),
        ("windows_short", [(e + "sliding_windows", ARR, (U32, [3]))], 4, "length 1 != 2 * n_layers (1)"),
        ("windows_float", [(e + "sliding_windows", ARR, (F32, [3.0, 2.0]))], 4, "not u32/i32"),
        ("windows_scalar", [(e + "sliding_windows", U32, 3)], 4, "is not an array"),
        ("hidden_differs", [(m + "encoder_hidden_size", U32, 16)], 4, "disagrees with encoder.d_model"),
        ("rotary_nan", [(m + "partial_rotary_factor", F32, float("nan"))], 4, "invalid partial_rotary_factor"),
        ("eps_string", [(m + "cmvn_eps", STR, "1e-6")], 4, "has wrong type"),
        ("frame_ms_int", [(e + "frame_ms", U32, 5)], 4, "missing or wrong type"),
        ("frontend_mel", [(f + "type", STR, "mel")], 4, "unsupported frontend type"),
        ("rate_8k", [(f + "sample_rate", U32, 8000)], 4, "only 16000 Hz"),
        ("tied_head", [(d + "tie_word_embeddings", BOOL, True)], 4, "tie_word_embeddings=true"),
        ("attention_bias", [(m + "attention_bias", BOOL, True)], 4, "attention_bias=true"),
        ("activation_relu", [(e + "activation", STR, "relu")], 4, "encoder activation"),
        ("start_past_vocab", [(m + "decoder_start_token_id", U32, vocab)], 4, "token ids must be < vocab_size"),
        ("eos_unset", [(m + "eos_token_id", U32, 0xFFFFFFFF)], 4, "special token IDs must be set"),
        ("projection_missing", [(m + "adapter_has_proj", BOOL, True)], 4, "missing tensor \"adapter.proj.weight\""),
        ("head_missing", lambda g: g.tensors.remove(g.tensor("dec.lm_head.weight")), 4, "missing tensor"),
        ("positions_short", lambda g: g.tensor("adapter.pos_emb.weight").update(ne=[8, 8], payload=bytes(256)), 4,
         "adapter.pos_emb.weight"),
        ("log_k_f16", lambda g: g.tensor("enc.embedder.comp.log_k").update(type=1, payload=bytes(2)), 4,
         "type mismatch"),
        ("linear_narrow", lambda g: g.tensor("enc.embedder.linear.weight").update(ne=[40, 8], payload=bytes(1280)), 4,
         "enc.embedder.linear.weight"),
    ])


def qwen3_asr_cases(c: Corpus, out_dir: pathlib.Path):
    """A Qwen3-ASR model loads; cut files, prompt ids outside the vocabulary, front-end rows that do
    not fill the encoder, values of the wrong type, layer counts past any model, an untied head,
    misshapen or mismatched decoder tensors and a tokenizer that disagrees with the decoder are
    refused; encoder windows the runs cannot use still load."""
    base = small_base(out_dir, "qwen3_asr", "qwen3_asr.gguf",
                      {"d_model": 8, "heads": 2, "ffn": 16, "layers": 1, "mels": 16, "channels": 2, "hidden": 8,
                       "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1, "seed": 3})
    data, marks = base.build()
    c.add("qwen3_asr.gguf", data, 0, "-")
    c.cuts("qwen3_asr.gguf", data, marks, 4)
    q, e, d, f = "stt.qwen3_asr.", "stt.qwen3_asr.encoder.", "stt.qwen3_asr.decoder.", "stt.frontend."
    vocab = 71
    edited_cases(c, base, "qwen3_asr", [
        ("audio_id_past_vocab", [(q + "audio_token_id", U32, 1000)], 4, "outside the decoder vocabulary"),
        ("audio_end_at_vocab", [(q + "audio_end_token_id", U32, vocab)], 4, "outside the decoder vocabulary"),
        ("audio_start_max", [(q + "audio_start_token_id", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("audio_id_signed", [(q + "audio_token_id", I32, 5)], 4, "missing or wrong type"),
        ("mels_mismatch", [(f + "num_mels", U32, 32)], 4, "!= encoder num_mel_bins (16)"),
        ("mel_bins_signed", [(e + "num_mel_bins", I32, 16)], 4, "missing or wrong type"),
        ("width_odd", [(e + "d_model", U32, 7), (e + "n_heads", U32, 1)], 4, "must be even"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("untied", [(d + "tie_word_embeddings", BOOL, False)], 4, "tie_word_embeddings=false"),
        ("sections_wrong", [(d + "rope_mrope_section_t", U32, 5)], 4, "mrope_section"),
        ("theta_text", [(d + "rope_theta", STR, "1e6")], 4, "missing or wrong type"),
        ("frames_signed", [(f + "nb_max_frames", I32, 3000)], 4, "has wrong type"),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (71) != decoder vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("window_zero", [(e + "n_window", U32, 0)], 0, "-"),
        ("window_max", [(e + "n_window", U32, 0x7FFFFFFF)], 0, "-"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_transposed",
         lambda g: g.tensor("dec.token_embd.weight").update(ne=[vocab, 8]), 4, "dec.token_embd.weight ne[0]=71"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "dec.token_embd.weight ne[1]=3"),
        ("embedding_i32", lambda g: g.tensor("dec.token_embd.weight").update(type=26), 4, "type mismatch"),
        ("gate_f16", lambda g: g.tensor("dec.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at layer 0 (1 vs 0)"),
        ("conv_out_short", lambda g: g.tensor("enc.conv_out.weight").update(ne=[8, 4]), 4,
         "shape mismatch"),
        ("q_norm_missing", lambda g: g.tensors.remove(g.tensor("dec.blocks.0.attn.q_norm.weight")), 4,
         "missing tensor"),
    ])


def canary_qwen_cases(c: Corpus, out_dir: pathlib.Path):
    """A Canary-Qwen model loads; cut files, a placeholder id outside the vocabulary or negative, an
    unsupported stem, head counts that do not divide, values of the wrong type, layer counts past any
    model, front-end values the filter bank cannot take and misshapen or mismatched tensors are
    refused; a context too short for any audio still loads."""
    base = small_base(out_dir, "canary_qwen", "canary_qwen.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "kernel": 3, "channels": 2, "hidden": 8,
                       "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1, "seed": 3})
    data, marks = base.build()
    c.add("canary_qwen.gguf", data, 0, "-")
    c.cuts("canary_qwen.gguf", data, marks, 4)
    p, e, d, f = "stt.canary_qwen.perception.", "stt.canary_qwen.encoder.", "stt.canary_qwen.decoder.", "stt.frontend."
    vocab = 64
    edited_cases(c, base, "canary_qwen", [
        ("locator_at_vocab", [(p + "audio_locator_id", U32, vocab)], 4, "must be below vocab_size (64)"),
        ("locator_max", [(p + "audio_locator_id", U32, 0xFFFFFFFF)], 4, "audio_locator_id must be >= 0"),
        ("locator_negative", [(p + "audio_locator_id", I32, -5)], 4, "audio_locator_id must be >= 0"),
        ("locator_text", [(p + "audio_locator_id", STR, "3")], 4, "missing or invalid"),
        ("projection_wide", [(p + "output_dim", U32, 16)], 4, "must equal dec.hidden(8)"),
        ("subsampling_4", [(e + "subsampling_factor", U32, 4)], 4, "only subsampling_factor=8"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("kv_heads_three", [(d + "n_kv_heads", U32, 3)], 4, "must be divisible"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("kernel_even", [(e + "conv_kernel", U32, 2)], 4, "must be odd"),
        ("theta_text", [(d + "rope_theta", STR, "1e6")], 4, "missing or wrong type"),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (64) != decoder vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("fft_huge", [(f + "n_fft", U32, 0x7FFFFFFF)], 4, "n_fft"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "shape mismatch"),
        ("gate_f16", lambda g: g.tensor("dec.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at layer 0 (1 vs 0)"),
        ("proj_short", lambda g: g.tensor("enc.proj.weight").update(ne=[8, 4], payload=bytes(128)), 4,
         "shape mismatch"),
        ("bn_var_missing", lambda g: g.tensors.remove(g.tensor("enc.blocks.0.conv.bn.running_var")), 4,
         "missing tensor"),
    ])


def funasr_nano_cases(c: Corpus, out_dir: pathlib.Path):
    """A Fun-ASR-Nano model loads; cut files, widths that do not match (the stacked features, the
    adaptor's input and output), head counts that do not divide, unsupported attention, front-end
    or normalisation choices, values of the wrong type, layer counts past any model, a tokenizer that
    disagrees with the decoder and misshapen or mismatched tensors are refused; a context too short
    for any audio still loads."""
    base = small_base(out_dir, "funasr_nano", "funasr_nano.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_blocks": 2, "tp_blocks": 0, "kernel": 3, "mels": 4,
                       "lfr_m": 2, "lfr_n": 2, "pre_ffn": 8, "ad_blocks": 1, "ad_heads": 2, "ad_ffn": 8, "hidden": 8,
                       "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1, "seed": 3})
    data, marks = base.build()
    c.add("funasr_nano.gguf", data, 0, "-")
    c.cuts("funasr_nano.gguf", data, marks, 4)
    e, a, d, f = "stt.funasr_nano.encoder.", "stt.funasr_nano.adaptor.", "stt.funasr_nano.decoder.", "stt.frontend."
    edited_cases(c, base, "funasr_nano", [
        ("kernel_even", [(e + "kernel_size", U32, 2)], 4, "kernel must be positive and odd"),
        ("one_block", [(e + "n_blocks", U32, 1)], 4, "encoder hparams invalid"),
        ("stacked_width", [(e + "d_input", U32, 9)], 4, "must equal num_mels"),
        ("lfr_huge", [(f + "lfr_m", U32, 0x7FFFFFFF)], 4, "must equal num_mels"),
        ("attention_full", [(e + "attention_type", STR, "full")], 4, "unsupported encoder attention type"),
        ("adaptor_heads", [(a + "n_heads", U32, 3)], 4, "adaptor llm_dim (8) != n_heads (3)"),
        ("adaptor_input", [(a + "encoder_dim", U32, 16)], 4, "adaptor.encoder_dim (16) != encoder.d_model (8)"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("kv_heads_three", [(d + "n_kv_heads", U32, 3)], 4, "not divisible by n_kv_heads"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("tp_blocks_huge", [(e + "tp_blocks", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("adaptor_blocks_huge", [(a + "n_blocks", U32, 5000)], 4, "must be at most 1024"),
        ("cmvn_on", [(f + "apply_cmvn", BOOL, True)], 4, "no CMVN statistics"),
        ("per_feature", [(f + "normalize", STR, "per_feature")], 4, "unsupported frontend normalize"),
        ("eps_text", [(a + "layer_norm_eps", STR, "1e-5")], 4, "missing or wrong type"),
        ("frame_zero", [(f + "win_length", U32, 0)], 4, "frame_length must be 1 to 65536"),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (265) != decoder vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "dec.token_embd.weight ne[1]=3, expected 265"),
        ("gate_f16", lambda g: g.tensor("dec.layers.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at layer 0 (1 vs 0)"),
        ("adaptor_short", lambda g: g.tensor("adaptor.linear1.weight").update(ne=[8, 4], payload=bytes(128)), 4,
         "shape mismatch"),
        ("fsmn_missing", lambda g: g.tensors.remove(g.tensor("enc.encoders.0.attn.fsmn.weight")), 4,
         "missing tensor"),
    ])


def voxtral_cases(c: Corpus, out_dir: pathlib.Path):
    """A Voxtral model loads; cut files, prompt ids outside the vocabulary, values of the wrong type,
    layer counts past any model, windows the encoder cannot take whole, a tokenizer that disagrees
    with the decoder and misshapen or mismatched tensors are refused; a context too short for any
    input still loads."""
    base = small_base(out_dir, "voxtral", "voxtral.gguf",
                      {"d_model": 8, "heads": 2, "ffn": 16, "layers": 1, "mels": 16, "positions": 8, "downsample": 4,
                       "hidden": 8, "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1,
                       "seed": 3})
    data, marks = base.build()
    c.add("voxtral.gguf", data, 0, "-")
    c.cuts("voxtral.gguf", data, marks, 4)
    v, e, p, d, f = "stt.voxtral.", "stt.voxtral.encoder.", "stt.voxtral.projector.", "stt.voxtral.decoder.", \
        "stt.frontend."
    vocab = 106
    edited_cases(c, base, "voxtral", [
        ("audio_id_past_vocab", [(v + "audio_token_id", U32, 1000)], 4, "outside the decoder vocabulary"),
        ("audio_id_at_vocab", [(v + "audio_token_id", U32, vocab)], 4, "outside the decoder vocabulary"),
        ("audio_id_max", [(v + "audio_token_id", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("audio_id_signed", [(v + "audio_token_id", I32, 5)], 4, "missing or wrong type"),
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("downsample_huge", [(p + "downsample_factor", U32, 0x7FFFFFFF)], 4, "projector input_dim"),
        ("positions_huge", [(e + "max_source_positions", U32, 0x7FFFFFF0)], 4, "the encoder takes"),
        ("samples_huge", [(f + "n_samples", U32, 0xFFFFFFFF)], 4, "the encoder takes"),
        ("frames_huge", [(f + "nb_max_frames", U32, 0xFFFFFFFF)], 4, "the encoder takes"),
        ("frames_signed", [(f + "nb_max_frames", I32, 16)], 4, "has wrong type"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("theta_text", [(d + "rope_theta", STR, "1e8")], 4, "missing or wrong type"),
        ("tie_text", [(d + "tie_word_embeddings", STR, "no")], 4, "has wrong type"),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (106) != decoder vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("no_bos", lambda g: g.drop("tokenizer.ggml.bos_token_id"), 4, "missing bos/eos id"),
        ("eos_past_vocab", [("tokenizer.ggml.eos_token_id", U32, 1000)], 4, "!"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("band_nan", [(f + "f_max", F32, float("nan"))], 4, ""),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "shape mismatch"),
        ("output_missing", lambda g: g.tensors.remove(g.tensor("dec.output.weight")), 4, "missing tensor"),
        ("output_i32", lambda g: g.tensor("dec.output.weight").update(type=26), 4, "type mismatch"),
        ("gate_f16", lambda g: g.tensor("dec.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at layer 0 (1 vs 0)"),
        ("positions_table_short", lambda g: g.tensor("enc.pos_emb.weight").update(ne=[8, 4], payload=bytes(128)), 4,
         "shape mismatch"),
        ("projector_missing", lambda g: g.tensors.remove(g.tensor("proj.linear_1.weight")), 4, "missing tensor"),
    ])


def voxtral_realtime_cases(c: Corpus, out_dir: pathlib.Path):
    """A realtime Voxtral model loads and streams; cut files, a pad id outside the vocabulary or of
    the wrong type, geometries the runs divide by or size buffers with, layer counts past any model,
    a tokenizer that disagrees with the decoder and misshapen or mismatched tensors are refused."""
    base = small_base(out_dir, "voxtral_realtime", "voxtral_realtime.gguf",
                      {"d_model": 8, "heads": 2, "ffn": 16, "layers": 1, "mels": 16, "downsample": 2, "per_tok": 4,
                       "hidden": 8, "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1,
                       "ada": 4, "seed": 3})
    data, marks = base.build()
    c.add("voxtral_realtime.gguf", data, 0, "-", 0)
    c.cuts("voxtral_realtime.gguf", data, marks, 4)
    r, e, p, d, t, f = "stt.voxtral_realtime.", "stt.voxtral_realtime.encoder.", "stt.voxtral_realtime.projector.", \
        "stt.voxtral_realtime.decoder.", "stt.voxtral_realtime.time.", "stt.frontend."
    vocab = 130
    edited_cases(c, base, "voxtral_realtime", [
        ("pad_past_vocab", [(r + "streaming_pad_token_id", U32, vocab)], 4, "outside the decoder vocabulary"),
        ("pad_max", [(r + "streaming_pad_token_id", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("pad_text", [(r + "streaming_pad_token_id", STR, "32")], 4, "streaming_pad_token_id wrong type"),
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("window_zero", [(e + "sliding_window", U32, 0)], 4, "encoder hparams must be positive"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("downsample_zero", [(p + "downsample_factor", U32, 0), (p + "input_dim", U32, 0)], 4, "downsample_factor"),
        ("downsample_huge", [(p + "downsample_factor", U32, 0x7FFFFFFF)], 4, "projector input_dim"),
        ("token_length_zero", [(p + "audio_length_per_tok", U32, 0)], 4, "audio_length_per_tok"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("delay_huge", [(t + "default_num_delay_tokens", U32, 0x7FFFFFFF)], 4, "default_num_delay_tokens"),
        ("decoder_window_zero", [(d + "sliding_window", U32, 0)], 4, "sliding_window"),
        ("positions_zero", [(d + "max_position_embeddings", U32, 0)], 4, "max_position_embeddings"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("untied", [(d + "tie_word_embeddings", BOOL, False)], 4, "decoder expects tied lm_head"),
        ("time_width", [(t + "embed_dim", U32, 4)], 4, "time_embed_dim"),
        ("theta_text", [(d + "rope_theta", STR, "1e6")], 4, "missing or wrong type"),
        ("vocab_short", [(d + "vocab_size", U32, 129)], 4, "tokenizer vocab (130) != decoder vocab_size (129)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "missing bos/eos id"),
        ("band_nan", [(f + "f_max", F32, float("nan"))], 4, ""),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "shape mismatch"),
        ("inv_freq_long", lambda g: g.tensor("dec.time_embed.inv_freq").update(ne=[8], payload=bytes(32)), 4,
         "shape mismatch"),
        ("ada_missing", lambda g: g.tensors.remove(g.tensor("dec.blocks.0.ada.linear_1.weight")), 4,
         "missing tensor"),
        ("conv_i32", lambda g: g.tensor("enc.conv.0.weight").update(type=26), 4, "type mismatch"),
        ("gate_f16", lambda g: g.tensor("enc.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(256)), 4,
         "enc ffn gate/up dtype mismatch at layer 0"),
    ])


def sortformer_cases(c: Corpus, out_dir: pathlib.Path):
    """A Sortformer model loads and refuses to stream; cut files, geometries past any model, front ends
    that cannot frame, frames under a millisecond, unbounded stream lengths and misshapen head tensors
    are refused."""
    base = small_base(out_dir, "sortformer", "sortformer.gguf",
                      {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "kernel": 3, "channels": 2, "mels": 16,
                       "tf_layers": 1, "tf_d_model": 4, "tf_heads": 2, "tf_d_ff": 8, "speakers": 2, "seed": 3})
    data, marks = base.build()
    c.add("sortformer.gguf", data, 0, "-", 2)
    c.cuts("sortformer.gguf", data, marks, 4)
    n, e, t, f = "stt.sortformer.", "stt.sortformer.encoder.", "stt.sortformer.transformer.", "stt.frontend."
    edited_cases(c, base, "sortformer", [
        ("speakers_max", [(n + "max_speakers", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("speakers_zero", [(n + "max_speakers", U32, 0)], 4, "max_speakers must be in"),
        ("speakers_huge", [(n + "max_speakers", U32, 1 << 20)], 4, "max_speakers must be in"),
        ("speakers_signed", [(n + "max_speakers", I32, 2)], 4, "wrong type"),
        ("frame_hop_zero", [(n + "frame_hop", U32, 0)], 4, "shorter than 1 ms"),
        ("frame_hop_short", [(n + "frame_hop", U32, 15)], 4, "shorter than 1 ms"),
        ("rate_zero", [(f + "sample_rate", U32, 0)], 4, "sample_rate"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("window_past_fft", [(f + "win_length", U32, 4096)], 4, "win_length"),
        ("fft_huge", [(f + "n_fft", U32, 1 << 30)], 4, "n_fft"),
        ("mels_huge", [(f + "num_mels", U32, 1 << 20)], 4, "num_mels"),
        ("mels_odd", [(f + "num_mels", U32, 12)], 4, "n_mels=12"),
        ("dither_text", [(f + "dither", STR, "0")], 4, "wrong type"),
        ("width_max", [(e + "d_model", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("heads_zero", [(e + "n_heads", U32, 0)], 4, "encoder hparams must be positive"),
        ("factor_zero", [(e + "subsampling_factor", U32, 0)], 4, "encoder hparams must be positive"),
        ("layers_huge", [(e + "n_layers", U32, 1000000)], 4, "exceed the supported sizes"),
        ("kernel_huge", [(e + "conv_kernel", U32, 0x7FFFFFFF)], 4, "exceed the supported sizes"),
        ("positions_huge", [(e + "pos_emb_max_len", U32, 0x7FFFFFFF)], 4, "pos_emb_max_len"),
        ("tf_heads_zero", [(t + "n_heads", U32, 0)], 4, "not divisible by tf_n_heads 0"),
        ("tf_width_huge", [(t + "d_model", U32, 1 << 30)], 4, "transformer hparams exceed"),
        ("tf_layers_huge", [(t + "n_layers", U32, 1 << 30)], 4, "transformer hparams exceed"),
        ("tf_ff_zero", [(t + "d_ff", U32, 0)], 4, "transformer hparams must be positive"),
        ("pre_ln", [(t + "pre_ln", BOOL, True)], 4, "pre_ln=true"),
        ("pre_ln_text", [(t + "pre_ln", STR, "false")], 4, "wrong type"),
        ("chunk_huge", [(n + "stream.chunk_len", U32, 0x7FFFFFFF)], 4, "stream lengths must be at most"),
        ("spkcache_max", [(n + "stream.spkcache_len", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("fifo_huge", [(n + "stream.fifo_len", U32, 10001)], 4, "stream lengths must be at most"),
        ("chunk_zero", [(n + "stream.chunk_len", U32, 0), (n + "stream.spkcache_len", U32, 0)], 0, "-"),
        ("spk_head_narrow", lambda g: g.tensor("diar.spk_head.weight").update(ne=[4, 2], payload=bytes(32)), 4,
         "shape mismatch: have [4,2] want [8,2]"),
        ("projection_transposed", lambda g: g.tensor("diar.encoder_proj.weight").update(ne=[4, 8]), 4,
         "shape mismatch"),
        ("query_rank_3", lambda g: g.tensor("tf.blocks.0.attn.q.weight").update(ne=[4, 4, 2], payload=bytes(128)), 4,
         "unexpected non-1"),
        ("fc1_missing", lambda g: g.tensors.remove(g.tensor("diar.fc1.weight")), 4, "missing tensor diar.fc1.weight"),
        ("running_var_f16", lambda g: g.tensor("enc.blocks.0.conv.bn.running_var").update(type=1, payload=bytes(16)), 4,
         "type mismatch"),
        ("stem_missing", lambda g: g.tensors.remove(g.tensor("enc.pre_encode.conv.0.weight")), 4,
         "missing conformer tensor"),
        ("pointwise_q8", lambda g: g.tensor("enc.blocks.0.conv.pointwise1.weight").update(type=8), 4, ""),
    ])


def diarizer_cases(c: Corpus, out_dir: pathlib.Path):
    """A chunked Parakeet with speaker kernels and an embedded Sortformer loads; damage to the
    diarizer's keys, prefix or tensors and to the kernels fails the whole load."""
    base = small_base(out_dir, "parakeet", "parakeet_diarizer.gguf",
                      {"head": "rnnt", "norm": "layer_norm", "type": "F32", "d_model": 8, "n_heads": 2, "d_ff": 16,
                       "n_layers": 1, "kernel": 3, "channels": 2, "mels": 16, "vocab": 4, "pred": 4, "joint": 4,
                       "style": "chunked_limited", "context": [4, 1], "conv_context": [2, 0], "seed": 3,
                       "spk_kernel": {"bg": True},
                       "diarizer": {"d_model": 8, "n_heads": 2, "d_ff": 16, "n_layers": 1, "kernel": 3, "channels": 2,
                                    "tf_layers": 1, "tf_d_model": 4, "tf_heads": 2, "tf_d_ff": 8, "speakers": 2}})
    data, marks = base.build()
    c.add("parakeet_diarizer.gguf", data, 0, "-", 2)
    c.cuts("parakeet_diarizer.gguf", data, marks, 4)
    d, n, p = "stt.parakeet.diarizer.", "stt.sortformer.", "stt.parakeet.encoder."
    edited_cases(c, base, "diarizer", [
        ("embedded_number", [(d + "embedded", U32, 1)], 4, "wrong type"),
        ("prefix_number", [(d + "tensor_prefix", U32, 1)], 4, "wrong type"),
        ("prefix_other", [(d + "tensor_prefix", STR, "x" * 300)], 4, "missing conformer tensor"),
        ("prefix_empty", [(d + "tensor_prefix", STR, "")], 4, "enc.pre_encode.out.weight"),
        ("not_embedded", [(d + "embedded", BOOL, False)], 0, "-"),
        ("speakers_huge", [(n + "max_speakers", U32, 1 << 20)], 4, "max_speakers must be in"),
        ("frame_hop_short", [(n + "frame_hop", U32, 1)], 4, "shorter than 1 ms"),
        ("no_transformer", lambda g: g.drop(n + "transformer.n_layers"), 4, "missing KV"),
        ("diarizer_width_huge", [(n + "encoder.d_model", U32, 1 << 30)], 4, "exceed the supported sizes"),
        ("kernel_layer_3", [(p + "spk_kernel_layers", ARR, (I32, [3]))], 4, "entry 3 unsupported"),
        ("kernel_layers_uint", [(p + "spk_kernel_layers", ARR, (U32, [0]))], 4, "expected int32 array"),
        ("kernel_type", [(p + "spk_kernel_type", STR, "conv")], 4, "unsupported spk_kernel_type"),
        ("kernel_missing", lambda g: g.tensors.remove(g.tensor("enc.bg_spk_kernel.0.3.bias")), 4, "missing tensor"),
        ("kernel_narrow", lambda g: g.tensor("enc.spk_kernel.0.0.weight").update(ne=[8, 4], payload=bytes(128)), 4,
         "shape mismatch"),
        ("diarizer_head_missing", lambda g: g.tensors.remove(g.tensor("sortformer.diar.single_spk_head.bias")), 4,
         "missing tensor sortformer.diar.single_spk_head.bias"),
        ("diarizer_bn_f16", lambda g: g.tensor("sortformer.enc.blocks.0.conv.bn.running_var").update(
            type=1, payload=bytes(16)), 4, "type mismatch"),
    ])


def moss_cases(c: Corpus, out_dir: pathlib.Path):
    """A MOSS model loads; cut files, prompt and digit ids outside the vocabulary, digit lists of the
    wrong length or type, audio token rates that are not finite and positive, an adaptor width that
    is not the merged encoder frames', front-end rows that do not fill the encoder, layer counts past
    any model, an untied head, misshapen or mismatched tensors and a tokenizer that disagrees with
    the decoder are refused; windows, marker spacings and contexts the runs cannot use still load."""
    base = small_base(out_dir, "moss", "moss.gguf",
                      {"d_model": 8, "heads": 2, "ffn": 16, "layers": 1, "mels": 16, "positions": 16, "merge": 2,
                       "hidden": 8, "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1,
                       "seed": 3})
    data, marks = base.build()
    c.add("moss.gguf", data, 0, "-")
    c.cuts("moss.gguf", data, marks, 4)
    m, e, d, f = "stt.moss.", "stt.moss.encoder.", "stt.moss.decoder.", "stt.frontend."
    vocab = 79
    digits = list(range(17, 27))
    edited_cases(c, base, "moss", [
        ("audio_id_past_vocab", [(m + "audio_token_id", U32, 1000)], 4, "outside the decoder vocabulary"),
        ("audio_id_max", [(m + "audio_token_id", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("prefix_at_vocab", [(m + "prompt_prefix_tokens", ARR, (I32, [1, vocab]))], 4,
         "stt.moss.prompt_prefix_tokens[1]=79 is outside the decoder vocabulary"),
        ("suffix_negative", [(m + "prompt_suffix_tokens", ARR, (I32, [-5]))], 4, "outside the decoder vocabulary"),
        ("digit_past_vocab", [(m + "digit_tokens", ARR, (I32, digits[:9] + [0x7FFFFFFF]))], 4,
         "outside the decoder vocabulary"),
        ("digits_nine", [(m + "digit_tokens", ARR, (I32, digits[:9]))], 4, "must have 10 entries, got 9"),
        ("digits_empty", [(m + "digit_tokens", ARR, (I32, []))], 4, "is an empty array"),
        ("digits_unsigned", [(m + "digit_tokens", ARR, (U32, digits))], 4, "has wrong type (want i32 array)"),
        ("digits_missing", lambda g: g.drop(m + "digit_tokens"), 4, "missing required KV"),
        ("rate_nan", [(m + "audio_tokens_per_second", F32, float("nan"))], 4, "must be finite and above 0"),
        ("rate_infinite", [(m + "audio_tokens_per_second", F32, float("inf"))], 4, "must be finite and above 0"),
        ("rate_zero", [(m + "audio_tokens_per_second", F32, 0.0)], 4, "must be finite and above 0"),
        ("rate_negative", [(m + "audio_tokens_per_second", F32, -12.5)], 4, "must be finite and above 0"),
        ("rate_integer", [(m + "audio_tokens_per_second", U32, 12)], 4, "missing or wrong type"),
        ("adaptor_narrow", [(m + "adaptor.input_dim", U32, 8)], 4, "adaptor_input_dim (8) != enc_d_model (8) * merge (2)"),
        ("merge_huge", [(m + "audio_merge_size", U32, 0x7FFFFFFF)], 4, "adaptor_input_dim (16) != enc_d_model"),
        ("mels_mismatch", [(f + "num_mels", U32, 32)], 4, "!= encoder num_mel_bins (16)"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("untied", [(d + "tie_word_embeddings", BOOL, False)], 4, "tie_word_embeddings=false"),
        ("window_signed", [(f + "n_samples", I32, 32000)], 4, "has wrong type"),
        ("vocab_short", [(d + "vocab_size", U32, 78)], 4, "tokenizer vocab (79) != decoder vocab_size (78)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("window_zero", [(f + "n_samples", U32, 0)], 0, "-"),
        ("window_max", [(f + "n_samples", U32, 0xFFFFFFFF)], 0, "-"),
        ("spacing_zero", [(m + "time_marker_every_seconds", U32, 0)], 0, "-"),
        ("spacing_max", [(m + "time_marker_every_seconds", U32, 0x7FFFFFFF)], 0, "-"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_transposed", lambda g: g.tensor("dec.token_embd.weight").update(ne=[vocab, 8]), 4,
         "dec.token_embd.weight shape [79,8], expected [8,79]"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "dec.token_embd.weight shape [8,3], expected [8,79]"),
        ("gate_f16", lambda g: g.tensor("dec.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at layer 0"),
        ("adaptor_fc1_short", lambda g: g.tensor("adaptor.fc1.weight").update(ne=[8, 8], payload=bytes(256)), 4,
         "shape mismatch"),
        ("positions_missing", lambda g: g.tensors.remove(g.tensor("enc.pos_emb.weight")), 4, "missing tensor"),
        ("k_norm_missing", lambda g: g.tensors.remove(g.tensor("dec.blocks.0.attn.k_norm.weight")), 4,
         "missing tensor"),
    ])


def granite_cases(c: Corpus, out_dir: pathlib.Path):
    """A Granite Speech model loads; cut files, captured blocks outside the encoder or listed twice,
    window ratios the query rows cannot tile, even kernels, geometries that do not add up, layer
    counts past any model, multipliers that are not positive, a tokenizer that disagrees with the
    decoder and misshapen or mismatched tensors are refused; a context too short for any audio
    still loads."""
    base = small_base(out_dir, "granite", "granite.gguf",
                      {"layers": 2, "hidden": 8, "heads": 2, "max_pos": 4, "context": 3, "cat": [1], "prj_hidden": 6,
                       "prj_heads": 2, "prj_inter": 8, "prj_layers": 1, "dec_hidden": 8, "dec_heads": 2,
                       "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1, "mels": 8, "seed": 3})
    data, marks = base.build()
    c.add("granite.gguf", data, 0, "-")
    c.cuts("granite.gguf", data, marks, 4)
    g, p, d, f = "stt.granite.", "stt.granite.encoder.", "stt.granite.decoder.", "stt.frontend."
    vocab = 272
    edited_cases(c, base, "granite", [
        ("cat_zero", [(p + "cat_hidden_layers", ARR, (I32, [0]))], 4, "cat_hidden_layers entry 0 out of range [1, 2]"),
        ("cat_past", [(p + "cat_hidden_layers", ARR, (I32, [3]))], 4, "cat_hidden_layers entry 3 out of range"),
        ("cat_min", [(p + "cat_hidden_layers", ARR, (I32, [-0x80000000]))], 4, "out of range [1, 2]"),
        ("cat_twice", [(p + "cat_hidden_layers", ARR, (I32, [1, 1])), (g + "projector.encoder_hidden_size", U32, 24)],
         4, "cat_hidden_layers entry 1 listed twice"),
        ("cat_unsigned", [(p + "cat_hidden_layers", ARR, (U32, [1]))], 4, "cat_hidden_layers has wrong type"),
        ("cat_scalar", [(p + "cat_hidden_layers", I32, 1)], 4, "cat_hidden_layers has wrong type"),
        ("width_mismatch", [(g + "projector.encoder_hidden_size", U32, 8)], 4, "does not match hidden"),
        ("window_ratio", [(g + "window_size", U32, 4)], 4, "is not a multiple of the 3 query rows"),
        ("window_under_rate", [(g + "window_size", U32, 1)], 4, "is not a multiple of the 3 query rows"),
        ("downsample_zero", [(g + "downsample_rate", U32, 0)], 4, "must be positive"),
        ("kernel_even", [(p + "conv_kernel_size", U32, 2)], 4, "conv_kernel_size (2) must be odd"),
        ("heads_mismatch", [(p + "n_heads", U32, 3)], 4, "encoder n_heads * head_dim (3 * 4) != hidden (8)"),
        ("context_over", [(p + "context_size", U32, 5)], 4, "context_size (5) > max_pos_emb (4)"),
        ("width_max", [(p + "hidden", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("encoder_layers_huge", [(p + "n_layers", U32, 0x7FFFFFFF), (p + "cat_hidden_layers", ARR, (I32, [1]))], 4,
         "must be at most 1024"),
        ("projector_heads", [(g + "projector.n_heads", U32, 4)], 4, "projector hidden (6) not divisible by n_heads (4)"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("logits_nan", [(d + "logits_scaling", F32, float("nan"))], 4, "decoder multipliers must be > 0"),
        ("residual_zero", [(d + "residual_multiplier", F32, 0.0)], 4, "decoder multipliers must be > 0"),
        ("gelu_decoder", [(d + "hidden_act", STR, "gelu")], 4, "only silu/swish"),
        ("normalize_feature", [(f + "normalize", STR, "per_feature")], 4, "only \"per_utterance\""),
        ("mel_norm_slaney", [(f + "mel_norm", STR, "slaney")], 4, "only \"htk\""),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (272) != decoder vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "dec.token_embd.weight"),
        ("gate_f16", lambda g: g.tensor("dec.blocks.0.ffn.gate.weight").update(type=1, payload=bytes(128)), 4,
         "ffn gate/up dtype mismatch at dec layer 0"),
        ("rel_pos_short", lambda g: g.tensor("enc.blocks.0.attn.rel_pos_emb.weight").update(ne=[4, 5], payload=bytes(80)),
         4, "enc.blocks.0.attn.rel_pos_emb.weight"),
        ("query_rows", lambda g: g.tensor("proj.query").update(ne=[6, 4, 1], payload=bytes(96)), 4, "proj.query"),
        ("bn_missing", lambda g: g.tensors.remove(g.tensor("enc.blocks.1.conv.bn.running_var")), 4, "missing tensor"),
        ("head_missing", lambda g: g.tensors.remove(g.tensor("dec.output.weight")), 4, "dec.output.weight"),
    ])


def granite_nar_cases(c: Corpus, out_dir: pathlib.Path):
    """A Granite Speech NAR model loads (also without a BPE blank id of the right type or a context
    for any audio); cut files, layer indices outside the encoder or of the wrong type or count,
    even kernels, block sizes the downsampling does not divide, geometries that do not add up,
    layer counts past any model, a tokenizer that disagrees with the decoder and misshapen or
    missing tensors are refused."""
    base = small_base(out_dir, "granite_nar", "granite_nar.gguf",
                      {"layers": 2, "hidden": 8, "heads": 2, "max_pos": 4, "context": 3, "indices": [1, -1],
                       "prj_hidden": 6, "prj_heads": 2, "prj_layers": 1, "mlp_ratio": 2, "block": 4, "downsample": 2,
                       "dec_hidden": 8, "dec_heads": 2, "kv_heads": 1, "head_dim": 4, "inter": 8, "dec_layers": 1,
                       "mels": 8, "seed": 3})
    data, marks = base.build()
    c.add("granite_nar.gguf", data, 0, "-")
    c.cuts("granite_nar.gguf", data, marks, 4)
    e, p, d, f = "stt.granite_nar.encoder.", "stt.granite_nar.projector.", "stt.granite_nar.text.", "stt.frontend."
    edited_cases(c, base, "granite_nar", [
        ("index_past", [(e + "layer_indices", ARR, (I32, [1, 3]))], 4, "layer index 3 outside the 2 encoder blocks"),
        ("index_min", [(e + "layer_indices", ARR, (I32, [1, -0x80000000]))], 4, "outside the 2 encoder blocks"),
        ("index_max", [(e + "layer_indices", ARR, (I32, [0x7FFFFFFF, 1]))], 4, "outside the 2 encoder blocks"),
        ("index_count", [(p + "num_encoder_layers", U32, 3)], 4,
         "prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"),
        ("index_unsigned", [(e + "layer_indices", ARR, (U32, [1, 2]))], 4, "layer_indices wrong type"),
        ("index_empty", [(e + "layer_indices", ARR, (I32, [])), (p + "num_encoder_layers", U32, 0)], 4,
         "layer_indices is empty"),
        ("kernel_even", [(e + "conv_kernel_size", U32, 2)], 4, "conv_kernel_size (2) must be odd"),
        ("heads_mismatch", [(e + "n_heads", U32, 3)], 4, "encoder n_heads * head_dim (3 * 4) != hidden (8)"),
        ("context_over", [(e + "context_size", U32, 5)], 4, "context_size (5) > max_pos_emb (4)"),
        ("window_zero", [(e + "bpe_pool_window", U32, 0)], 4, "encoder hparams must be positive"),
        ("width_max", [(e + "hidden", U32, 0xFFFFFFFF)], 4, "out of range"),
        ("encoder_layers_huge", [(e + "n_layers", U32, 0x7FFFFFFF)], 4, "must be at most 1024"),
        ("block_rate", [(p + "block_size", U32, 5)], 4, "block_size (5) not divisible by downsample_rate (2)"),
        ("rate_zero", [(p + "downsample_rate", U32, 0)], 4, "projector hparams must be positive"),
        ("projector_heads", [(p + "n_heads", U32, 4)], 4, "projector hidden (6) not divisible by n_heads (4)"),
        ("projector_width", [(p + "encoder_dim", U32, 16)], 4, "prj_encoder_dim (16) != encoder hidden (8)"),
        ("llm_dim", [(p + "llm_dim", U32, 16)], 4, "dec_hidden (8) != prj_llm_dim (16)"),
        ("kv_heads_zero", [(d + "n_kv_heads", U32, 0)], 4, "decoder hparams must be positive"),
        ("kv_heads_odd", [(d + "n_kv_heads", U32, 3)], 4, "dec n_heads (2) not divisible by n_kv_heads (3)"),
        ("layers_huge", [(d + "n_layers", U32, 1000000)], 4, "must be at most 1024"),
        ("vocab_short", [(d + "vocab_size", U32, 10)], 4, "tokenizer vocab (272) != dec_vocab_size (10)"),
        ("no_eos", lambda g: g.drop("tokenizer.ggml.eos_token_id"), 4, "no eos_token_id"),
        ("hop_zero", [(f + "hop_length", U32, 0)], 4, "hop_length"),
        ("positions_tiny", [(d + "max_position_embeddings", U32, 1)], 0, "-"),
        ("blank_text", [(e + "bpe_blank_id", STR, "zero")], 0, "-"),
        ("query_rows", lambda g: g.tensor("prj.query").update(ne=[6, 3, 1], payload=bytes(72)), 4, "prj.query"),
        ("positions_missing", lambda g: g.tensors.remove(g.tensor("prj.window_positions")), 4, "prj.window_positions"),
        ("embedding_short", lambda g: g.tensor("dec.token_embd.weight").update(ne=[8, 3], payload=bytes(96)), 4,
         "dec.token_embd.weight"),
        ("bpe_missing", lambda g: g.tensors.remove(g.tensor("enc.ctc_bpe.weight")), 4, "enc.ctc_bpe.weight"),
        ("norm_missing", lambda g: g.tensors.remove(g.tensor("prj.layer_norms.1.bias")), 4, "prj.layer_norms.1.bias"),
        ("bn_missing", lambda g: g.tensors.remove(g.tensor("enc.blocks.1.conv_bn.running_var")), 4, "missing tensor"),
    ])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out-dir", required=True, type=pathlib.Path)
    args = ap.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)
    corpus = Corpus(args.out_dir)
    regular = parakeet_base(args.out_dir)
    gguf_cases(corpus, regular)
    chunked_cases(corpus, parakeet_chunked_base(args.out_dir), regular, parakeet_rnnt_base(args.out_dir))
    gigaam_cases(corpus, args.out_dir)
    medasr_cases(corpus, args.out_dir)
    sensevoice_cases(corpus, sensevoice_base(args.out_dir))
    canary_cases(corpus, args.out_dir)
    cohere_cases(corpus, args.out_dir)
    moonshine_cases(corpus, args.out_dir)
    moonshine_streaming_cases(corpus, args.out_dir)
    qwen3_asr_cases(corpus, args.out_dir)
    canary_qwen_cases(corpus, args.out_dir)
    funasr_nano_cases(corpus, args.out_dir)
    voxtral_cases(corpus, args.out_dir)
    voxtral_realtime_cases(corpus, args.out_dir)
    sortformer_cases(corpus, args.out_dir)
    diarizer_cases(corpus, args.out_dir)
    moss_cases(corpus, args.out_dir)
    granite_cases(corpus, args.out_dir)
    granite_nar_cases(corpus, args.out_dir)
    legacy_cases(corpus, legacy_base())
    corpus.write_manifest()
    return 0


if __name__ == "__main__":
    sys.exit(main())
