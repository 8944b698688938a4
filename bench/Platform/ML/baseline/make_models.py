#!/usr/bin/python3
"""Writes the runtime benchmark's models twice from one description: as compiled ML
Program folders ("model.mil" + "weights/weight.bin", fp16 weights unless a graph asks for
fp32) and as ONNX files (the same values in fp32), with the inputs both runners read.

    make_models.py OUT_FOLDER [--small] [--layers N] [--memory | --lengths]

OUT_FOLDER/<model>.mlmodelc, OUT_FOLDER/<model>.onnx, OUT_FOLDER/<model>.inputs/<name>.bin
(raw little-endian) and OUT_FOLDER/manifest.json (inputs and outputs with shapes and types).
OUT_FOLDER/fp32/ holds the encoder once more, with the same weights held and computed in
fp32 in the ML Program (its ONNX file is the same as the default one's).
--small writes the same graphs at toy sizes, for checking the scripts quickly.
--memory writes only the encoder, at the default width, heads and feed-forward size with
two blocks (--layers), once per input length: OUT_FOLDER/<frames>/ holds the model files
and manifest of the encoder over <frames> subsampled frames (8·<frames> mel frames), and
OUT_FOLDER/lengths.json, written last, lists the lengths.
--lengths writes only the encoder, as the default set has it (width, depth, weights),
once per length the toolkit feeds its encoders (TOOLKIT_LENGTHS), in the same layout as
--memory; its lengths.json names where each length comes from.
"""
import hashlib
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, external_data_helper, helper, numpy_helper


class Graph:
    """Ops recorded once and written both ways. Values carry their shape; the ML Program
    computes in `float` (fp16 unless the graph asks for fp32), the ONNX graph in fp32.
    The weights are rounded to halves in an fp16 graph, and in an fp32 graph that asks for
    `halves` (the same values as the fp16 graph's, held and computed in fp32). With
    `external`, the ONNX file keeps its weights in a file beside it."""

    def __init__(self, name, seed, float="fp16", halves=None, external=False):
        self.name = name
        self.float = float
        self.halves = float == "fp16" if halves is None else halves
        self.external = external
        self.rng = np.random.default_rng(seed)
        self.mil = []
        self.nodes = []
        self.inits = []
        # The weight files of the ML Program (under weights/), each with its count of
        # blobs; the ONNX initializers kept inside the ONNX file whatever its size.
        self.files = {}
        self.inline = set()
        self.count = 0
        self.float_elements = 0
        self.inputs = []
        self.outputs = []
        self.shapes = {}
        self.dtypes = {}

    def fresh(self):
        self.count += 1
        return "v%d" % self.count

    def typ(self, v):
        return "tensor<%s, [%s]>" % (self.dtypes[v], ", ".join(str(d) for d in self.shapes[v]))

    # ---- values
    def input(self, name, shape, dtype=None):
        self.shapes[name] = list(shape)
        self.dtypes[name] = dtype or self.float
        self.inputs.append(name)
        return name

    def stored(self, values):
        """`values` as the graph holds its weights: rounded to halves if it rounds them,
        in its float type."""
        values = np.asarray(values)
        if self.halves:
            values = values.astype(np.float16)
        return values.astype(np.float16 if self.float == "fp16" else np.float32)

    def weight(self, shape, scale, offset=0.0):
        return self.constant(self.stored(self.rng.standard_normal(shape) * scale + offset))

    def constant(self, values, file="weight.bin"):
        """A constant; floats go into the ML Program's weight `file`."""
        values = np.asarray(values)
        v = self.fresh()
        if values.dtype in (np.float16, np.float32):
            if file not in self.files:
                self.files[file] = [bytearray(b"\0" * 64), 0]
            blob = self.files[file][0]
            while len(blob) % 64:
                blob.append(0)
            record = len(blob)
            data = values.tobytes()
            header = struct.pack("<IIQQQ", 0xDEADBEEF, 1 if values.dtype == np.float16 else 2, len(data), record + 64, 0) + b"\0" * 32
            blob += header + data
            self.files[file][1] += 1
            self.float_elements += values.size
            self.shapes[v] = list(values.shape)
            self.dtypes[v] = "fp16" if values.dtype == np.float16 else "fp32"
            self.mil.append('%s %s = const()[name = string("%s"), val = %s(BLOBFILE(path = string("@model_path/weights/%s"), offset = uint64(%d)))];'
                            % (self.typ(v), v, v, self.typ(v), file, record))
            self.inits.append(numpy_helper.from_array(values.astype(np.float32), v))
        else:
            values = values.astype(np.int32)
            self.shapes[v] = list(values.shape)
            self.dtypes[v] = "int32"
            body = ", ".join(str(int(x)) for x in values.reshape(-1))
            literal = "%s(%s)" % (self.typ(v), ("[" + body + "]") if values.ndim else body)
            self.mil.append('%s %s = const()[name = string("%s"), val = %s];' % (self.typ(v), v, v, literal))
            self.inits.append(numpy_helper.from_array(values.astype(np.int64), v))
        return v

    def ints(self, values):
        v = self.fresh()
        self.inits.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), v))
        return v

    def op(self, shape, mil, onnx_nodes, dtype=None, name=None):
        v = name or self.fresh()
        self.shapes[v] = list(shape)
        self.dtypes[v] = dtype or self.float
        self.mil.append('%s %s = %s[name = string("%s")];' % (self.typ(v), v, mil.replace("$", ""), v))
        for n in onnx_nodes(v):
            self.nodes.append(n)
        return v

    # ---- ops
    def linear(self, x, w, b=None):
        out, inn = self.shapes[w]
        shape = self.shapes[x][:-1] + [out]
        wt = self.fresh()
        wv = numpy_helper.to_array([i for i in self.inits if i.name == w][0]).T.copy()
        self.inits.append(numpy_helper.from_array(wv, wt))
        mil = "linear(%sweight = %s, x = %s)" % ("bias = %s, " % b if b else "", w, x)

        def nodes(v):
            if not b:
                return [helper.make_node("MatMul", [x, wt], [v])]
            return [helper.make_node("MatMul", [x, wt], [v + "_mm"]), helper.make_node("Add", [v + "_mm", b], [v])]
        return self.op(shape, mil, nodes)

    def binary(self, kind, x, y, shape=None):
        shape = shape or list(np.broadcast_shapes(tuple(self.shapes[x]), tuple(self.shapes[y])))
        onnx_kind = {"add": "Add", "sub": "Sub", "mul": "Mul"}[kind]
        return self.op(shape, "%s(x = %s, y = %s)" % (kind, x, y), lambda v: [helper.make_node(onnx_kind, [x, y], [v])])

    def scale(self, x, s):
        c = self.constant(self.stored(np.array([s])))
        return self.binary("mul", x, c, self.shapes[x])

    def unary(self, kind, x):
        if kind == "silu":
            return self.op(self.shapes[x], "silu(x = %s)" % x,
                           lambda v: [helper.make_node("Sigmoid", [x], [v + "_s"]), helper.make_node("Mul", [x, v + "_s"], [v])])
        onnx_kind = {"relu": "Relu", "sigmoid": "Sigmoid", "sqrt": "Sqrt"}[kind]
        return self.op(self.shapes[x], "%s(x = %s)" % (kind, x), lambda v: [helper.make_node(onnx_kind, [x], [v])])

    def gelu(self, x):
        return self.op(self.shapes[x], 'gelu(mode = string("EXACT"), x = %s)' % x,
                       lambda v: [helper.make_node("Div", [x, self.sqrt2], [v + "_d"]), helper.make_node("Erf", [v + "_d"], [v + "_e"]),
                                  helper.make_node("Add", [v + "_e", self.one], [v + "_a"]), helper.make_node("Mul", [x, v + "_a"], [v + "_m"]),
                                  helper.make_node("Mul", [v + "_m", self.half], [v])])

    def softmax(self, x):
        return self.op(self.shapes[x], "softmax(axis = int32(-1), x = %s)" % x, lambda v: [helper.make_node("Softmax", [x], [v], axis=-1)])

    def layer_norm(self, x, d):
        g = self.weight([d], 0.1, 1.0)
        b = self.weight([d], 0.1)
        eps = self.constant(self.stored(np.float16(1e-5)))
        return self.op(self.shapes[x], "layer_norm(axes = tensor<int32, [1]>([-1]), beta = %s, epsilon = %s, gamma = %s, x = %s)" % (b, eps, g, x),
                       lambda v: [helper.make_node("LayerNormalization", [x, g, b], [v], axis=-1, epsilon=float(np.float16(1e-5)))])

    def reshape(self, x, shape):
        s = self.ints(shape)
        return self.op(shape, "reshape(shape = tensor<int32, [%d]>([%s]), x = %s)" % (len(shape), ", ".join(map(str, shape)), x),
                       lambda v: [helper.make_node("Reshape", [x, s], [v])])

    def transpose(self, x, perm):
        shape = [self.shapes[x][p] for p in perm]
        return self.op(shape, "transpose(perm = tensor<int32, [%d]>([%s]), x = %s)" % (len(perm), ", ".join(map(str, perm)), x),
                       lambda v: [helper.make_node("Transpose", [x], [v], perm=perm)])

    def matmul(self, x, y):
        xs, ys = self.shapes[x], self.shapes[y]
        shape = list(np.broadcast_shapes(tuple(xs[:-2]), tuple(ys[:-2]))) + [xs[-2], ys[-1]]
        return self.op(shape, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = %s, y = %s)" % (x, y),
                       lambda v: [helper.make_node("MatMul", [x, y], [v])])

    def conv1d(self, x, w, b, groups, pad, stride=1):
        n, c, t = self.shapes[x]
        cout, _, k = self.shapes[w]
        shape = [n, cout, (t + 2 * pad - k) // stride + 1]
        return self.op(shape, 'conv(%sdilations = tensor<int32, [1]>([1]), groups = int32(%d), pad = tensor<int32, [2]>([%d, %d]), pad_type = string("custom"), strides = tensor<int32, [1]>([%d]), weight = %s, x = %s)'
                       % ("bias = %s, " % b if b else "", groups, pad, pad, stride, w, x),
                       lambda v: [helper.make_node("Conv", [x, w] + ([b] if b else []), [v], group=groups, pads=[pad, pad], kernel_shape=[k], strides=[stride])])

    def conv2d(self, x, w, b, groups, pad, stride):
        n, c, h, wd = self.shapes[x]
        cout, _, kh, kw = self.shapes[w]
        shape = [n, cout, (h + 2 * pad - kh) // stride + 1, (wd + 2 * pad - kw) // stride + 1]
        return self.op(shape, 'conv(bias = %s, dilations = tensor<int32, [2]>([1, 1]), groups = int32(%d), pad = tensor<int32, [4]>([%d, %d, %d, %d]), pad_type = string("custom"), strides = tensor<int32, [2]>([%d, %d]), weight = %s, x = %s)'
                       % (b, groups, pad, pad, pad, pad, stride, stride, w, x),
                       lambda v: [helper.make_node("Conv", [x, w, b], [v], group=groups, pads=[pad, pad, pad, pad], kernel_shape=[kh, kw], strides=[stride, stride])])

    def batch_norm(self, x, c):
        mean, var = self.weight([c], 0.1), self.constant(self.stored(np.abs(self.rng.standard_normal([c])) * 0.2 + 0.5))
        g, b = self.weight([c], 0.1, 1.0), self.weight([c], 0.1)
        eps = self.constant(self.stored(np.float16(1e-5)))
        return self.op(self.shapes[x], "batch_norm(beta = %s, epsilon = %s, gamma = %s, mean = %s, variance = %s, x = %s)" % (b, eps, g, mean, var, x),
                       lambda v: [helper.make_node("BatchNormalization", [x, g, b, mean, var], [v], epsilon=float(np.float16(1e-5)))])

    def split2(self, x, axis):
        shape = list(self.shapes[x])
        half = shape[axis] // 2
        shape[axis] = half
        a, b = self.fresh(), self.fresh()
        for v in (a, b):
            self.shapes[v] = list(shape)
            self.dtypes[v] = self.float
        sizes = self.ints([half, half])
        self.mil.append('%s %s, %s %s = split(axis = int32(%d), num_splits = int32(2), x = %s)[name = string("%s")];' % (self.typ(a), a, self.typ(b), b, axis, x, a))
        self.nodes.append(helper.make_node("Split", [x, sizes], [a, b], axis=axis))
        return a, b

    def pad_last(self, x, before, after):
        shape = list(self.shapes[x])
        shape[-1] += before + after
        rank = len(shape)
        pads = self.ints([0] * (rank - 1) + [before] + [0] * (rank - 1) + [after])
        return self.op(shape, 'pad(mode = string("constant"), pad = tensor<int32, [2]>([%d, %d]), x = %s)' % (before, after, x),
                       lambda v: [helper.make_node("Pad", [x, pads], [v], mode="constant")])

    def reflect_last(self, x, after):
        """x with its last `after` samples before the end mirrored after it."""
        shape = list(self.shapes[x])
        shape[-1] += after
        rank = len(shape)
        pads = self.ints([0] * rank + [0] * (rank - 1) + [after])
        return self.op(shape, 'pad(mode = string("reflect"), pad = tensor<int32, [2]>([0, %d]), x = %s)' % (after, x),
                       lambda v: [helper.make_node("Pad", [x, pads], [v], mode="reflect")])

    def slice(self, x, axis, start, end):
        shape = list(self.shapes[x])
        rank = len(shape)
        shape[axis] = end - start
        begin = [0] * rank
        stop = list(self.shapes[x])
        begin[axis], stop[axis] = start, end
        s, e, a = self.ints([start]), self.ints([end]), self.ints([axis])
        return self.op(shape, "slice_by_index(begin = tensor<int32, [%d]>([%s]), end = tensor<int32, [%d]>([%s]), x = %s)"
                       % (rank, ", ".join(map(str, begin)), rank, ", ".join(map(str, stop)), x),
                       lambda v: [helper.make_node("Slice", [x, s, e, a], [v])])

    def gather(self, table, index, shape):
        return self.op(shape, "gather(axis = int32(0), indices = %s, x = %s)" % (index, table),
                       lambda v: [helper.make_node("Gather", [table, index], [v], axis=0)])

    def unstack(self, x, count):
        """x[0], ..., x[count - 1] along the first axis (gathers in the ML Program; one
        Split in ONNX, whose runtime fuses separate gathers of one tensor badly)."""
        shape = self.shapes[x][1:]
        parts = []
        for l in range(count):
            index = self.constant(np.array(l, dtype=np.int32))
            v = self.fresh()
            self.shapes[v], self.dtypes[v] = list(shape), self.dtypes[x]
            self.mil.append('%s %s = gather(axis = int32(0), indices = %s, x = %s)[name = string("%s")];' % (self.typ(v), v, index, x, v))
            parts.append(v)
        pieces = [p + "_part" for p in parts]
        self.nodes.append(helper.make_node("Split", [x, self.ints([1] * count)], pieces, axis=0))
        zero = self.ints([0])
        for p, piece in zip(parts, pieces):
            self.nodes.append(helper.make_node("Squeeze", [piece, zero], [p]))
        return parts

    def concat(self, values, axis):
        shape = list(self.shapes[values[0]])
        shape[axis] = sum(self.shapes[v][axis] for v in values)
        return self.op(shape, "concat(axis = int32(%d), interleave = bool(false), values = (%s))" % (axis, ", ".join(values)),
                       lambda v: [helper.make_node("Concat", values, [v], axis=axis)])

    def lstm_weights(self, w_ih, w_hh, bias):
        """An LSTM layer's weights (numpy, gates in the ML Program's order i, f, o, z) as
        the ML Program wants them and, reordered to i, o, f, c, as ONNX wants them; any
        number of lstm() calls may read them."""
        hidden = w_hh.shape[1]
        wi, wh, b = self.constant(w_ih), self.constant(w_hh), self.constant(bias)
        order = np.concatenate([np.arange(0, hidden), np.arange(2 * hidden, 3 * hidden), np.arange(hidden, 2 * hidden), np.arange(3 * hidden, 4 * hidden)])
        ow, orr, ob = self.fresh(), self.fresh(), self.fresh()
        self.inits.append(numpy_helper.from_array(w_ih[order][None].astype(np.float32), ow))
        self.inits.append(numpy_helper.from_array(w_hh[order][None].astype(np.float32), orr))
        self.inits.append(numpy_helper.from_array(np.concatenate([bias[order], np.zeros(4 * hidden, bias.dtype)])[None].astype(np.float32), ob))
        return {"hidden": hidden, "mil": (wi, wh, b), "onnx": (ow, orr, ob)}

    def lstm(self, x, h0, c0, weights):
        """One forward LSTM layer over x [sequence, batch, input] from the state h0, c0
        [batch, hidden]: its outputs [sequence, batch, hidden] and final h and c [batch,
        hidden]."""
        hidden = weights["hidden"]
        steps, batch, _ = self.shapes[x]
        wi, wh, b = weights["mil"]
        ow, orr, ob = weights["onnx"]
        seq, hf, cf = self.fresh(), self.fresh(), self.fresh()
        for v, shape in ((seq, [steps, batch, hidden]), (hf, [batch, hidden]), (cf, [batch, hidden])):
            self.shapes[v], self.dtypes[v] = shape, self.float
        self.mil.append('%s %s, %s %s, %s %s = lstm(activation = string("tanh"), bias = %s, cell_activation = string("tanh"), direction = string("forward"), initial_c = %s, initial_h = %s, output_sequence = bool(true), recurrent_activation = string("sigmoid"), weight_hh = %s, weight_ih = %s, x = %s)[name = string("%s")];'
                        % (self.typ(seq), seq, self.typ(hf), hf, self.typ(cf), cf, b, c0, h0, wh, wi, x, seq))
        h3, c3 = seq + "_h0", seq + "_c0"
        self.nodes += [helper.make_node("Unsqueeze", [h0, self.ints([0])], [h3]), helper.make_node("Unsqueeze", [c0, self.ints([0])], [c3]),
                       helper.make_node("LSTM", [x, ow, orr, ob, "", h3, c3], [seq + "_y", hf + "_3", cf + "_3"], hidden_size=hidden),
                       helper.make_node("Squeeze", [seq + "_y", self.ints([1])], [seq]),
                       helper.make_node("Squeeze", [hf + "_3", self.ints([0])], [hf]), helper.make_node("Squeeze", [cf + "_3", self.ints([0])], [cf])]
        return seq, hf, cf

    def output(self, v):
        self.outputs.append(v)

    # ---- writing
    def write(self, folder, shared=None, opset="ios18"):
        """Writes the ML Program package and the ONNX file into `folder`. With `shared` (a
        dict kept from one call to the next), a weight file whose bytes another call wrote
        already is a hard link to that one: graphs that differ only in their inputs'
        length and in the constants kept apart (the ML Program's other weight files, the
        ONNX file's inline initializers) share their weights on disk."""
        params = ", ".join("%s %s" % (self.typ(i), i) for i in self.inputs)
        text = "program(1.3)\n{\n    func main<%s>(%s) {\n" % (opset, params)
        text += "".join("            %s\n" % line for line in self.mil)
        text += "        } -> (%s);\n}\n" % ", ".join(self.outputs)
        package = os.path.join(folder, self.name + ".mlmodelc")
        os.makedirs(os.path.join(package, "weights"), exist_ok=True)
        with open(os.path.join(package, "model.mil"), "w") as f:
            f.write(text)
        for file, (blob, count) in self.files.items():
            struct.pack_into("<II", blob, 0, count, 2)
            store(os.path.join(package, "weights", file), blob, shared)
        with open(os.path.join(package, "coremldata.bin"), "wb") as f:
            f.write(b"compiled")
        onnx_type = {"fp16": TensorProto.FLOAT, "fp32": TensorProto.FLOAT, "int32": TensorProto.INT32}
        # Only the initializers the ONNX graph reads (a linear layer's weight is read
        # transposed there).
        used = {name for n in self.nodes for name in n.input}
        inits = [t for t in self.inits if t.name in used]
        # A protobuf holds at most 2 GB: a larger model (the full-depth encoder) keeps its
        # weights in a file beside it, which ONNX Runtime reads from there, as does a graph
        # that asks for it.
        large = sum(len(t.raw_data) for t in inits) > (1 << 30)
        if large or self.external:
            location = self.name + ".onnx.data"
            data = bytearray()
            for t in inits:
                if t.name not in self.inline and len(t.raw_data) >= 1024:
                    external_data_helper.set_external_data(t, location, offset=len(data), length=len(t.raw_data))
                    data += t.raw_data
                    t.ClearField("raw_data")
                    t.data_location = TensorProto.EXTERNAL
            store(os.path.join(folder, location), data, shared)
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info(i, onnx_type[self.dtypes[i]], self.shapes[i]) for i in self.inputs],
            [helper.make_tensor_value_info(o, onnx_type[self.dtypes[o]], self.shapes[o]) for o in self.outputs],
            inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        onnx.save(model, os.path.join(folder, self.name + ".onnx"))


def store(path, data, shared):
    """Writes `data` to `path`, or links `path` to a file of `shared` with the same name
    and bytes."""
    if os.path.exists(path):
        os.remove(path)
    if shared is not None:
        key = (os.path.basename(path), hashlib.sha256(data).hexdigest())
        if key in shared:
            os.link(shared[key], path)
            return
        shared[key] = path
    with open(path, "wb") as f:
        f.write(data)


def common_constants(g):
    g.sqrt2 = g.fresh()
    g.one = g.fresh()
    g.half = g.fresh()
    for name, value in ((g.sqrt2, np.sqrt(2.0)), (g.one, 1.0), (g.half, 0.5)):
        g.inits.append(numpy_helper.from_array(np.array(value, dtype=np.float32), name))


def conformer(d, heads, ff, kernel, layers, frames, mels, channels, float="fp16"):
    """A FastConformer encoder: the subsampling front end (log-mel frames [1, 1, 8·frames,
    mels] through three stride-2 convolutions, the last two depthwise-separable, then a
    projection to the width) and `layers` conformer blocks with relative-position
    attention. Its weights are halves whatever `float` the ML Program holds and computes
    them in, so that every encoder of one size has the same ONNX file of weights."""
    g = Graph("ConformerEncoder", 1, float, halves=True, external=True)
    common_constants(g)
    dk = d // heads
    mel = g.input("mel", [1, 1, 8 * frames, mels])
    h = g.unary("relu", g.conv2d(mel, g.weight([channels, 1, 3, 3], 3 ** -1), g.weight([channels], 0.02), 1, 1, 2))
    for _ in range(2):
        h = g.conv2d(h, g.weight([channels, 1, 3, 3], 3 ** -1), g.weight([channels], 0.02), channels, 1, 2)
        h = g.unary("relu", g.conv2d(h, g.weight([channels, channels, 1, 1], channels ** -0.5), g.weight([channels], 0.02), 1, 0, 1))
    _, _, t, f = g.shapes[h]
    assert t == frames
    h = g.reshape(g.transpose(h, [0, 2, 1, 3]), [1, frames, channels * f])
    x = g.linear(h, g.weight([d, channels * f], (channels * f) ** -0.5), g.weight([d], 0.02))
    positions = np.arange(frames - 1, -frames, -1)[:, None] * np.exp(-np.log(10000.0) * np.arange(0, d, 2) / d)[None, :]
    table = g.stored(np.stack([np.sin(positions), np.cos(positions)], -1).reshape(1, 2 * frames - 1, d))
    # The one weight that depends on the length, kept apart from the others (see write()).
    pos = g.constant(table, "position.bin")
    g.inline.add(pos)

    def feed_forward(x):
        h = g.layer_norm(x, d)
        h = g.unary("silu", g.linear(h, g.weight([ff, d], d ** -0.5), g.weight([ff], 0.02)))
        h = g.linear(h, g.weight([d, ff], ff ** -0.5), g.weight([d], 0.02))
        return g.binary("add", x, g.scale(h, 0.5))

    def attention(x):
        h = g.layer_norm(x, d)
        q = g.reshape(g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)), [1, frames, heads, dk])
        k = g.reshape(g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)), [1, frames, heads, dk])
        v = g.reshape(g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)), [1, frames, heads, dk])
        qu = g.transpose(g.binary("add", q, g.weight([heads, dk], 0.02)), [0, 2, 1, 3])
        qv = g.transpose(g.binary("add", q, g.weight([heads, dk], 0.02)), [0, 2, 1, 3])
        p = g.transpose(g.reshape(g.linear(pos, g.weight([d, d], d ** -0.5)), [1, 2 * frames - 1, heads, dk]), [0, 2, 3, 1])
        ac = g.matmul(qu, g.transpose(k, [0, 2, 3, 1]))
        bd = g.matmul(qv, p)
        bd = g.pad_last(bd, 1, 0)
        bd = g.reshape(bd, [1, heads, 2 * frames, frames])
        bd = g.slice(bd, 2, 1, 2 * frames)
        bd = g.reshape(bd, [1, heads, frames, 2 * frames - 1])
        bd = g.slice(bd, 3, 0, frames)
        probs = g.softmax(g.scale(g.binary("add", ac, bd), dk ** -0.5))
        o = g.matmul(probs, g.transpose(v, [0, 2, 1, 3]))
        o = g.reshape(g.transpose(o, [0, 2, 1, 3]), [1, frames, d])
        return g.binary("add", x, g.linear(o, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)))

    def conv_module(x):
        h = g.transpose(g.layer_norm(x, d), [0, 2, 1])
        h = g.conv1d(h, g.weight([2 * d, d, 1], d ** -0.5), g.weight([2 * d], 0.02), 1, 0)
        a, b = g.split2(h, 1)
        h = g.binary("mul", a, g.unary("sigmoid", b))
        h = g.conv1d(h, g.weight([d, 1, kernel], kernel ** -0.5), g.weight([d], 0.02), d, (kernel - 1) // 2)
        h = g.unary("silu", g.batch_norm(h, d))
        h = g.conv1d(h, g.weight([d, d, 1], d ** -0.5), g.weight([d], 0.02), 1, 0)
        return g.binary("add", x, g.transpose(h, [0, 2, 1]))

    for _ in range(layers):
        x = feed_forward(x)
        x = attention(x)
        x = conv_module(x)
        x = feed_forward(x)
        x = g.layer_norm(x, d)
    g.output(x)
    return g, {"mel": (np.random.default_rng(7).standard_normal([1, 1, 8 * frames, mels]) * 0.5).astype(np.float16).astype(np.float32)}


def decoder_step(d, heads, layers, vocab, cache, frames):
    """One step of a Whisper decoder (Whisper base: width 512, 8 heads, 6 layers): the
    token's embedding and position, per layer self-attention over the cache of earlier
    tokens plus this one, cross-attention over the encoder's keys and values for its
    frames (computed once per utterance, so inputs here), a GELU feed-forward block; the
    logits from the tied embedding; the token's keys and values for the cache."""
    g = Graph("TransformerDecoderStep", 2)
    common_constants(g)
    dk = d // heads
    token = g.input("token", [1, 1], "int32")
    kc = g.input("k_cache", [layers, 1, cache, d])
    vc = g.input("v_cache", [layers, 1, cache, d])
    xk = g.input("cross_k", [layers, 1, frames, d])
    xv = g.input("cross_v", [layers, 1, frames, d])
    embedding = g.weight([vocab, d], 0.5)
    x = g.binary("add", g.gather(embedding, token, [1, 1, d]), g.weight([1, 1, d], 0.1))
    ks, vs = [], []
    kparts, vparts = g.unstack(kc, layers), g.unstack(vc, layers)
    xkparts, xvparts = g.unstack(xk, layers), g.unstack(xv, layers)

    def attend(q, keys, values, length):
        qh = g.transpose(g.reshape(q, [1, 1, heads, dk]), [0, 2, 1, 3])
        kh = g.transpose(g.reshape(keys, [1, length, heads, dk]), [0, 2, 3, 1])
        vh = g.transpose(g.reshape(values, [1, length, heads, dk]), [0, 2, 1, 3])
        probs = g.softmax(g.scale(g.matmul(qh, kh), dk ** -0.5))
        return g.reshape(g.transpose(g.matmul(probs, vh), [0, 2, 1, 3]), [1, 1, d])

    for l in range(layers):
        h = g.layer_norm(x, d)
        q = g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02))
        k = g.linear(h, g.weight([d, d], d ** -0.5))
        v = g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02))
        ks.append(k)
        vs.append(v)
        o = attend(q, g.concat([kparts[l], k], 1), g.concat([vparts[l], v], 1), cache + 1)
        x = g.binary("add", x, g.linear(o, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)))
        h = g.layer_norm(x, d)
        q = g.linear(h, g.weight([d, d], d ** -0.5), g.weight([d], 0.02))
        o = attend(q, xkparts[l], xvparts[l], frames)
        x = g.binary("add", x, g.linear(o, g.weight([d, d], d ** -0.5), g.weight([d], 0.02)))
        h = g.gelu(g.linear(g.layer_norm(x, d), g.weight([4 * d, d], d ** -0.5), g.weight([4 * d], 0.02)))
        x = g.binary("add", x, g.linear(h, g.weight([d, 4 * d], (4 * d) ** -0.5), g.weight([d], 0.02)))
    g.output(g.linear(g.layer_norm(x, d), embedding))
    g.output(g.concat(ks, 1))
    g.output(g.concat(vs, 1))
    rng = np.random.default_rng(8)
    values = lambda length: (rng.standard_normal([layers, 1, length, d]) * 0.5).astype(np.float16).astype(np.float32)
    return g, {"token": np.array([[min(1234, vocab - 1)]], dtype=np.int32), "k_cache": values(cache), "v_cache": values(cache),
               "cross_k": values(frames), "cross_v": values(frames)}


def lstm_joint(hidden, vocab, encoder):
    g = Graph("LstmJointStep", 3)
    common_constants(g)
    targets = g.input("targets", [1, 1], "int32")
    h_in = g.input("h_in", [2, 1, hidden])
    c_in = g.input("c_in", [2, 1, hidden])
    enc = g.input("encoder_step", [1, 1, encoder])
    x = g.gather(g.weight([vocab, hidden], 0.5), targets, [1, 1, hidden])
    hs, cs = [], []
    hparts, cparts = g.unstack(h_in, 2), g.unstack(c_in, 2)
    for l in range(2):
        # One weight set, gates in the order i, f, o, z.
        w_ih = (g.rng.standard_normal([4 * hidden, hidden]) * hidden ** -0.5).astype(np.float16)
        w_hh = (g.rng.standard_normal([4 * hidden, hidden]) * hidden ** -0.5).astype(np.float16)
        bias = (g.rng.standard_normal([4 * hidden]) * 0.1).astype(np.float16)
        seq, hf, cf = g.lstm(x, hparts[l], cparts[l], g.lstm_weights(w_ih, w_hh, bias))
        x = seq
        hs.append(hf)
        cs.append(cf)
    e = g.linear(enc, g.weight([hidden, encoder], encoder ** -0.5), g.weight([hidden], 0.02))
    p = g.linear(x, g.weight([hidden, hidden], hidden ** -0.5), g.weight([hidden], 0.02))
    j = g.unary("relu", g.binary("add", e, p))
    g.output(g.linear(j, g.weight([vocab + 5, hidden], hidden ** -0.5), g.weight([vocab + 5], 0.02)))
    g.output(g.concat(hs, 0))
    g.output(g.concat(cs, 0))
    rng = np.random.default_rng(9)
    state = lambda: (rng.standard_normal([2, 1, hidden]) * 0.5).astype(np.float16).astype(np.float32)
    return g, {"targets": np.array([[17]], dtype=np.int32), "h_in": state(), "c_in": state(),
               "encoder_step": (rng.standard_normal([1, 1, encoder]) * 0.5).astype(np.float16).astype(np.float32)}


def streaming_vad(frames, frame, context, hidden):
    """A streaming voice-activity network in fp32: each call takes `frames` frames of
    `frame` samples, each with the `context` samples before it, through a stack of 1-D
    convolutions (several of them small: a few thousand to a few tens of thousands of
    multiply-adds) into an LSTM cell of `hidden` units that carries each stream's state
    from call to call, and a pointwise convolution to one probability per frame."""
    g = Graph("StreamingVad", 4, "fp32")
    x = g.input("x", [frames, 1, frame + context])
    h_in = g.input("h_in", [frames, hidden])
    c_in = g.input("c_in", [frames, hidden])
    h = x
    # (in, out, kernel, stride, pad)
    for cin, cout, k, stride, pad in ((1, 64, 64, 32, 0), (64, 32, 3, 2, 1), (32, 16, 3, 2, 1), (16, 16, 3, 2, 1), (16, 32, 3, 1, 0)):
        h = g.unary("relu", g.conv1d(h, g.weight([cout, cin, k], (cin * k) ** -0.5), g.weight([cout], 0.02), 1, pad, stride))
    features = g.shapes[h][1] * g.shapes[h][2]
    h = g.reshape(h, [1, frames, features])
    w_ih = (g.rng.standard_normal([4 * hidden, features]) * features ** -0.5).astype(np.float32)
    w_hh = (g.rng.standard_normal([4 * hidden, hidden]) * hidden ** -0.5).astype(np.float32)
    bias = (g.rng.standard_normal([4 * hidden]) * 0.1).astype(np.float32)
    _, hf, cf = g.lstm(h, h_in, c_in, g.lstm_weights(w_ih, w_hh, bias))
    d = g.reshape(g.unary("relu", hf), [frames, hidden, 1])
    g.output(g.unary("sigmoid", g.conv1d(d, g.weight([1, hidden, 1], hidden ** -0.5), g.weight([1], 0.02), 1, 0)))
    g.output(hf)
    g.output(cf)
    rng = np.random.default_rng(10)
    state = lambda: (rng.standard_normal([frames, hidden]) * 0.5).astype(np.float32)
    return g, {"x": (rng.standard_normal([frames, 1, frame + context]) * 0.3).astype(np.float32), "h_in": state(), "c_in": state()}


def streaming_vad_frames(frames, frame, context, hidden):
    """A streaming voice-activity network as a graph written for one frame of `frame`
    samples with the `context` samples before it, unrolled over the `frames` frames of a
    chunk: each frame's convolutions run over that frame alone, every frame's ops read one
    set of weights, and the LSTM state of the one stream passes from frame to frame. A
    frame's samples, the last `context` of them mirrored after its end, go through a
    short-time Fourier transform written as a convolution (the real and imaginary parts of
    129 bins, windows of 256 samples, hop 128: 4 windows), the magnitude of each bin, four
    convolutions of 3 taps (129 to 128 channels, 128 to 64 and 64 to 64 with a stride of 2,
    64 to 128) each with a relu, an LSTM cell of `hidden` units and a pointwise convolution
    to the frame's probability. Its convolutions are wide and their windows few: laying
    out their weights costs as much as their sums. It takes the inputs of streaming_vad
    with one stream's state, and gives the frames' probabilities and the state after the
    last frame. fp32."""
    g = Graph("StreamingVadFrames", 5, "fp32")
    x = g.input("x", [frames, 1, frame + context])
    h = g.input("h_in", [1, hidden])
    c = g.input("c_in", [1, hidden])
    window, bins = 256, 129
    fourier = (g.weight([2 * bins, 1, window], window ** -0.5), None, 0, window // 2)
    # (in, out, stride)
    stack = [(g.weight([cout, cin, 3], (3 * cin) ** -0.5), g.weight([cout], 0.02), 1, stride)
             for cin, cout, stride in ((bins, 128, 1), (128, 64, 2), (64, 64, 2), (64, hidden, 1))]
    lstm = g.lstm_weights((g.rng.standard_normal([4 * hidden, hidden]) * hidden ** -0.5).astype(np.float32),
                          (g.rng.standard_normal([4 * hidden, hidden]) * hidden ** -0.5).astype(np.float32),
                          (g.rng.standard_normal([4 * hidden]) * 0.1).astype(np.float32))
    head = g.weight([1, hidden, 1], hidden ** -0.5), g.weight([1], 0.02)
    probabilities = []
    for f in range(frames):
        v = g.reflect_last(g.slice(x, 0, f, f + 1), context)
        real, imaginary = g.split2(g.conv1d(v, fourier[0], None, 1, 0, fourier[3]), 1)
        v = g.unary("sqrt", g.binary("add", g.binary("mul", real, real), g.binary("mul", imaginary, imaginary)))
        for w, b, pad, stride in stack:
            v = g.unary("relu", g.conv1d(v, w, b, 1, pad, stride))
        assert g.shapes[v] == [1, hidden, 1]
        _, h, c = g.lstm(g.reshape(v, [1, 1, hidden]), h, c, lstm)
        d = g.reshape(g.unary("relu", h), [1, hidden, 1])
        probabilities.append(g.unary("sigmoid", g.conv1d(d, head[0], head[1], 1, 0)))
    g.output(g.concat(probabilities, 0))
    g.output(h)
    g.output(c)
    rng = np.random.default_rng(10)
    inputs = {"x": (rng.standard_normal([frames, 1, frame + context]) * 0.3).astype(np.float32)}
    inputs.update({name: (rng.standard_normal([1, hidden]) * 0.5).astype(np.float32) for name in ("h_in", "c_in")})
    return g, inputs


def write(out, models, shared=None):
    os.makedirs(out, exist_ok=True)
    manifest = {}
    for g, inputs in models:
        g.write(out, shared)
        folder = os.path.join(out, g.name + ".inputs")
        os.makedirs(folder, exist_ok=True)
        for name, value in inputs.items():
            value.tofile(os.path.join(folder, name + ".bin"))
        manifest[g.name] = {
            "inputs": [{"name": i, "shape": g.shapes[i], "type": "int32" if g.dtypes[i] == "int32" else "float32"} for i in g.inputs],
            "outputs": [{"name": o, "shape": g.shapes[o]} for o in g.outputs],
            "fp32_weight_bytes": 4 * g.float_elements,
        }
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


# The input lengths of --memory, in subsampled frames (80 ms each: 10, 40 and 160 s).
MEMORY_LENGTHS = (125, 500, 2000)
SMALL_MEMORY_LENGTHS = (25, 100, 400)

# The lengths the toolkit feeds its encoders, in subsampled frames of 80 ms (the encoder
# here takes 8 mel frames of 10 ms for each), with where each comes from. The cache-aware
# streaming encoder also attends over its cached frames, which this encoder does not
# model: at those lengths it times the chunk's own frames.
TOOLKIT_LENGTHS = (
    (9, "streaming Nemotron chunk of 560 ms with its 9-frame pre-encode cache (65 mel frames; Sonorin/ASR/Streaming)"),
    (16, "streaming Nemotron chunk of 1120 ms with its pre-encode cache (121 mel frames)"),
    (30, "streaming Nemotron chunk of 2240 ms with its pre-encode cache (233 mel frames)"),
    (96, "streaming Parakeet Unified window, 70 + 13 + 13 frames (7.68 s; Sonorin/ASR/Streaming/UnifiedDecoding.h)"),
    (188, "offline transducer window, 240000 samples (15 s): a whole short recording, every chunk of a long one, the"
          " dual-decode and sliding-window windows (Sonorin/ASR/Offline); Parakeet Unified's offline windows are 187"),
    (375, "Whisper's window, 30 s (Tessaro)"),
)


def main():
    out = sys.argv[1]
    small = "--small" in sys.argv
    # The encoder's depth: 4 conformer blocks unless --layers says otherwise (24 is the
    # full model; every block has the same shapes, so the ratios per block are the same).
    layers = int(sys.argv[sys.argv.index("--layers") + 1]) if "--layers" in sys.argv else None
    if "--lengths" in sys.argv:
        # The benchmark encoder (its width and depth, its weights) at every length.
        blocks = layers or (2 if small else 4)
        width, heads, ff, mels, channels = (64, 4, 256, 32, 16) if small else (1024, 8, 4096, 128, 256)
        shared = {}
        for frames, _ in TOOLKIT_LENGTHS:
            write(os.path.join(out, str(frames)), [conformer(width, heads, ff, 9, blocks, frames, mels, channels)], shared)
        with open(os.path.join(out, "lengths.json"), "w") as f:
            json.dump({"lengths": [{"frames": n, "source": source} for n, source in TOOLKIT_LENGTHS], "blocks": blocks}, f, indent=1)
        return
    if "--memory" in sys.argv:
        # Two blocks show whether one block's working memory is given back before the next
        # takes its own; more would only make the files larger.
        blocks = layers or 2
        lengths = SMALL_MEMORY_LENGTHS if small else MEMORY_LENGTHS
        width, heads, ff, mels, channels = (64, 4, 256, 32, 16) if small else (1024, 8, 4096, 128, 256)
        shared = {}
        for frames in lengths:
            write(os.path.join(out, str(frames)), [conformer(width, heads, ff, 9, blocks, frames, mels, channels)], shared)
        with open(os.path.join(out, "lengths.json"), "w") as f:
            json.dump({"lengths": list(lengths), "blocks": blocks, "width": width, "heads": heads, "ff": ff}, f)
        return
    deeper = layers is not None
    layers = layers or 4
    encoder = (64, 4, 256, 9, 2, 25, 32, 16) if small else (1024, 8, 4096, 9, layers, 125, 128, 256)
    if small:
        models = [conformer(*encoder), decoder_step(64, 4, 2, 1000, 16, 30), lstm_joint(64, 100, 96), streaming_vad(8, 512, 64, 128),
                  streaming_vad_frames(8, 512, 64, 128)]
    else:
        models = [conformer(*encoder), decoder_step(512, 8, 6, 51864, 224, 1500), lstm_joint(640, 8193, 1024), streaming_vad(8, 512, 64, 128),
                  streaming_vad_frames(8, 512, 64, 128)]
    shared = {}
    if not deeper:
        # The encoder again with the same weights held and computed in fp32 on our side
        # too: how much of its ratio the halves make.
        write(os.path.join(out, "fp32"), [conformer(*encoder, float="fp32")], shared)
    write(out, models, shared)


if __name__ == "__main__":
    main()
