#!/usr/bin/python3
"""Writes small GGUF model files for the engine's tests from JSON descriptions.

Each description names the metadata and tensors of one file:

  {
    "kv": [["general.architecture", "string", "toy"], ["stt.toy.n_in", "uint32", 4], ...],
    "tensors": [{"name": "toy.proj", "type": "F32", "ne": [4, 3], "values": [...]}],
    "omit_data": false
  }

Value types: string, bool, uint8, int8, uint16, uint32, int32, uint64, float32 and the arrays
string_array, int32_array, uint32_array, float32_array (and the other scalar arrays). Tensor shapes are given first dimension fastest (ggml's ne order);
"values" is a list, or "zeros" / "ramp"; quantised types are quantised from a list of values and
otherwise written as zero bytes. A tensor
marked "declared_only" (they come last) is listed in the directory but its data is not written, and
with "omit_data" no data at all is written: headers that declare more data than the file holds.

Beside every NAME.gguf the tool writes NAME.sections.json: the byte offsets at which each section of
the file ends, so tests can cut the file at every boundary.

  write_test_model.py --desc-dir DIR --out-dir DIR
  write_test_model.py MODEL.json OUT.gguf
"""
import argparse
import json
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "third_party" / "gguf-py"))

import numpy as np  # noqa: E402
from gguf.constants import GGML_QUANT_SIZES, GGMLQuantizationType, GGUF_DEFAULT_ALIGNMENT, GGUFValueType  # noqa: E402
from gguf.gguf_reader import GGUFReader  # noqa: E402
from gguf import quants  # noqa: E402

SCALARS = {
    "bool": (GGUFValueType.BOOL, "<?"),
    "uint8": (GGUFValueType.UINT8, "<B"),
    "int8": (GGUFValueType.INT8, "<b"),
    "uint16": (GGUFValueType.UINT16, "<H"),
    "uint32": (GGUFValueType.UINT32, "<I"),
    "int32": (GGUFValueType.INT32, "<i"),
    "uint64": (GGUFValueType.UINT64, "<Q"),
    "float32": (GGUFValueType.FLOAT32, "<f"),
}


def gguf_string(s: str) -> bytes:
    data = s.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def encode_value(vtype: str, value) -> bytes:
    if vtype == "string":
        return struct.pack("<I", GGUFValueType.STRING) + gguf_string(value)
    if vtype in SCALARS:
        code, fmt = SCALARS[vtype]
        return struct.pack("<I", code) + struct.pack(fmt, value)
    if vtype == "string_array":
        return (struct.pack("<I", GGUFValueType.ARRAY) + struct.pack("<IQ", GGUFValueType.STRING, len(value))
                + b"".join(gguf_string(v) for v in value))
    if vtype.endswith("_array") and vtype[:-6] in SCALARS:
        code, fmt = SCALARS[vtype[:-6]]
        return (struct.pack("<I", GGUFValueType.ARRAY) + struct.pack("<IQ", code, len(value))
                + b"".join(struct.pack(fmt, v) for v in value))
    raise ValueError(f"unknown value type {vtype!r}")


def tensor_bytes(t: dict) -> bytes:
    qtype = GGMLQuantizationType[t["type"]]
    n = int(np.prod(t["ne"]))
    block, type_size = GGML_QUANT_SIZES[qtype]
    nbytes = n // block * type_size
    values = t.get("values", "zeros")
    if qtype not in (GGMLQuantizationType.F32, GGMLQuantizationType.F16):
        if isinstance(values, list):
            return quants.quantize(np.asarray(values, dtype=np.float32).reshape(t["ne"][::-1]), qtype).tobytes()
        return bytes(nbytes)
    dtype = np.float32 if qtype == GGMLQuantizationType.F32 else np.float16
    if values == "zeros":
        arr = np.zeros(n, dtype=dtype)
    elif values == "ramp":
        arr = (np.arange(n, dtype=np.float32) * 0.25 - 1.0).astype(dtype)
    else:
        arr = np.asarray(values, dtype=dtype)
        if arr.size != n:
            raise ValueError(f"tensor {t['name']}: {arr.size} values for {n} elements")
    return arr.tobytes()


def declared_nbytes(t: dict) -> int:
    block, type_size = GGML_QUANT_SIZES[GGMLQuantizationType[t["type"]]]
    n = 1
    for d in t["ne"]:
        n *= d
    return n // block * type_size


def pad(n: int, alignment: int) -> int:
    return (n + alignment - 1) // alignment * alignment


def write(desc: dict, out: pathlib.Path) -> None:
    alignment = GGUF_DEFAULT_ALIGNMENT
    kvs = desc.get("kv", [])
    tensors = desc.get("tensors", [])
    buf = bytearray()
    sections: dict = {}
    buf += b"GGUF"
    sections["magic"] = len(buf)
    buf += struct.pack("<I", 3)
    sections["version"] = len(buf)
    buf += struct.pack("<Q", len(tensors))
    sections["n_tensors"] = len(buf)
    buf += struct.pack("<Q", len(kvs))
    sections["n_kv"] = len(buf)
    sections["kv"] = []
    for key, vtype, value in kvs:
        buf += gguf_string(key) + encode_value(vtype, value)
        sections["kv"].append(len(buf))
    sections["tensor_info"] = []
    offset = 0
    for t in tensors:
        ne = t["ne"]
        buf += gguf_string(t["name"]) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<q", d) for d in ne)
        buf += struct.pack("<IQ", GGMLQuantizationType[t["type"]], offset)
        offset = pad(offset + declared_nbytes(t), alignment)
        sections["tensor_info"].append(len(buf))
    sections["tensor_data"] = []
    if tensors and not desc.get("omit_data", False):
        buf += bytes(pad(len(buf), alignment) - len(buf))
        sections["data_start"] = len(buf)
        for t in tensors:
            if t.get("declared_only", False):
                break
            buf += tensor_bytes(t)
            sections["tensor_data"].append(len(buf))
            buf += bytes(pad(len(buf), alignment) - len(buf))
    sections["size"] = len(buf)
    out.write_bytes(bytes(buf))
    out.with_suffix(".sections.json").write_text(json.dumps(sections, indent=1) + "\n")
    if not desc.get("omit_data", False) and not any(t.get("declared_only", False) for t in tensors):
        GGUFReader(out)  # the file must read back with the reference reader


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("desc", nargs="?", type=pathlib.Path)
    parser.add_argument("out", nargs="?", type=pathlib.Path)
    parser.add_argument("--desc-dir", type=pathlib.Path)
    parser.add_argument("--out-dir", type=pathlib.Path)
    args = parser.parse_args()
    if args.desc_dir and args.out_dir:
        args.out_dir.mkdir(parents=True, exist_ok=True)
        for desc in sorted(args.desc_dir.glob("*.json")):
            write(json.loads(desc.read_text()), args.out_dir / (desc.stem + ".gguf"))
        return 0
    if args.desc and args.out:
        write(json.loads(args.desc.read_text()), args.out)
        return 0
    parser.print_usage(sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
