"""What the ONNX engine benchmarks' graph writers share: a graph under construction with random
weights (float, or int8 in the form ONNX Runtime's dynamic quantiser writes: activations quantised
per run by DynamicQuantizeLinear, int8 weights through MatMulInteger, the product scaled back to
float), the few blocks every model is made of, and the declarations of inputs and outputs."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
RNG = np.random.default_rng(7)
# Standard deviation of integers drawn evenly from [-127, 127].
INT8_SD = float(np.sqrt((255 ** 2 - 1) / 12))


def tensor(name, kind, shape):
    return helper.make_tensor_value_info(name, kind, shape)


class Graph:
    def __init__(self, int8=False):
        self.nodes, self.inits, self.count, self.int8 = [], [], 0, int8

    def weight(self, shape, scale=None):
        self.count += 1
        name = f"w{self.count}"
        scale = scale if scale is not None else 0.5 / np.sqrt(shape[0])
        self.inits.append(numpy_helper.from_array((RNG.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(self, array):
        self.count += 1
        name = f"c{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def ints(self, *values):
        return self.const(np.array(values, dtype=np.int64))

    def op(self, kind, inputs, out=None, **attrs):
        return self.ops(kind, inputs, [out] if out else 1, **attrs)[0]

    def ops(self, kind, inputs, outs, **attrs):
        """A node with several outputs: `outs` is their names or their count."""
        if isinstance(outs, int):
            self.count += 1
            outs = [f"t{self.count}_{i}" for i in range(outs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs

    def matmul(self, x, rows, cols):
        """x [.., rows] times a [rows, cols] weight of standard deviation 0.5 / sqrt(rows)."""
        if not self.int8:
            return self.op("MatMul", [x, self.weight((rows, cols))])
        self.count += 1
        w = f"q{self.count}"
        self.inits.append(numpy_helper.from_array(RNG.integers(-127, 128, (rows, cols), dtype=np.int8), w))
        xq, x_scale, x_zero = self.ops("DynamicQuantizeLinear", [x], 3)
        product = self.op("MatMulInteger", [xq, w, x_zero, self.const(np.array(0, dtype=np.int8))])
        scale = self.op("Mul", [x_scale, self.const(np.array(0.5 / np.sqrt(rows) / INT8_SD, dtype=np.float32))])
        return self.op("Mul", [self.op("Cast", [product], to=TensorProto.FLOAT), scale])

    def norm(self, x, width):
        return self.op("LayerNormalization", [x, self.const(np.ones(width, dtype=np.float32)),
                                              self.const(np.zeros(width, dtype=np.float32))], axis=-1)

    def ffn(self, x, width, inner, norm=False):
        """x plus a ReLU feed-forward of x (of its layer norm when `norm`)."""
        h = self.op("Relu", [self.matmul(self.norm(x, width) if norm else x, width, inner)])
        return self.op("Add", [x, self.matmul(h, inner, width)])

    def attend(self, q, k, v, width):
        """softmax(q k^T / sqrt(width)) v for 2-D q [n, width], k and v [m, width]."""
        scores = self.op("Gemm", [q, k], transB=1, alpha=float(1.0 / np.sqrt(width)))
        return self.op("MatMul", [self.op("Softmax", [scores], axis=-1), v])

    def save(self, name, inputs, outputs, path, metadata=None):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.inits)
        model = helper.make_model(graph, opset_imports=OPSET, producer_name="vorsaline-bench")
        model.ir_version = 8
        for key, value in (metadata or {}).items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
        os.makedirs(os.path.dirname(path), exist_ok=True)
        onnx.save(model, path)
