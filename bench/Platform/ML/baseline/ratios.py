#!/usr/bin/python3
"""Runs the model runtime's benchmark and ONNX Runtime on the same models, inputs and
thread counts, compares their outputs and prints the ratios.

    ratios.py BUILD_FOLDER [--small] [--iterations N]

BUILD_FOLDER holds bench/Platform/ML/platform_ml_runtime_bench (build it with
CMAKE_BUILD_TYPE=Release). The models are written once into BUILD_FOLDER/ml-bench-models
(or ml-bench-models-small); onnxruntime-node is installed from bench/package-lock.json
into BUILD_FOLDER/ml-bench-node with --ignore-scripts (its bundled CPU library).
"""
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def node_modules(build):
    prefix = os.path.join(build, "ml-bench-node")
    if not os.path.isdir(os.path.join(prefix, "node_modules", "onnxruntime-node")):
        os.makedirs(prefix, exist_ok=True)
        for name in ("package.json", "package-lock.json"):
            with open(os.path.join(BENCH_ROOT, name)) as src, open(os.path.join(prefix, name), "w") as dst:
                dst.write(src.read())
        subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=prefix, check=True)
    return os.path.join(prefix, "node_modules")


def ort(models, threads, iterations, node_path):
    env = dict(os.environ, NODE_PATH=node_path)
    out = subprocess.run(["node", os.path.join(HERE, "ort_bench.js"), models, str(threads), str(iterations)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def ours(build, models):
    exe = os.path.join(build, "bench", "Platform", "ML", "platform_ml_runtime_bench")
    env = dict(os.environ, VOXELLE_ML_BENCH_MODELS=models)
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=2"], env=env, check=True,
                         capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        times[b["name"]] = (b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6, b.get("GFLOPS"))
    return times


def compare(models, name, manifest):
    worst = 0.0
    for output in manifest[name]["outputs"]:
        a = np.fromfile(os.path.join(models, name + ".ours", output["name"] + ".bin"), dtype=np.float32)
        b = np.fromfile(os.path.join(models, name + ".ort", output["name"] + ".bin"), dtype=np.float32)
        worst = max(worst, float(np.max(np.abs(a - b)) / max(float(np.max(np.abs(b))), 1e-30)))
    return worst


def main():
    build = os.path.abspath(sys.argv[1])
    small = "--small" in sys.argv
    iterations = int(sys.argv[sys.argv.index("--iterations") + 1]) if "--iterations" in sys.argv else 20
    models = os.path.join(build, "ml-bench-models-small" if small else "ml-bench-models")
    if not os.path.exists(os.path.join(models, "manifest.json")):
        subprocess.run([sys.executable, os.path.join(HERE, "make_models.py"), models] + (["--small"] if small else []), check=True)
    with open(os.path.join(models, "manifest.json")) as f:
        manifest = json.load(f)
    node_path = node_modules(build)
    mine = ours(build, models)
    print("load average: %.2f %.2f %.2f (the figures are only as steady as the machine)" % os.getloadavg())
    for threads in (1, 4):
        theirs = ort(models, threads, iterations, node_path)
        for name in manifest:
            ms, _ = mine["Runtime/%s/%d/real_time" % (name, threads)]
            print("%-24s threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms, outputs differ by %.2e relative"
                  % (name, threads, ms, theirs[name]["medianMs"], compare(models, name, manifest)))
            if name == "ConformerEncoder":
                print("    encoder throughput ratio (ours / ONNX Runtime, target >= 1.0): %.2f" % (theirs[name]["medianMs"] / ms))
            elif threads == 1:
                print("    latency ratio (ours / ONNX Runtime, target <= 1.0): %.2f" % (ms / theirs[name]["medianMs"]))
    for i, shape in enumerate(("125x1024x4096", "125x4096x1024", "125x1024x1024")):
        for threads in (1, 4):
            op, flops = mine["Runtime/LinearOp/%d/%d/real_time" % (i, threads)]
            raw, rawFlops = mine["Runtime/RawOneDnnMatmul/%d/%d/real_time" % (i, threads)]
            print("matmul %s threads %d: linear op %.1f GFLOP/s, raw oneDNN %.1f GFLOP/s, efficiency %.0f%% (target >= 70%%)"
                  % (shape, threads, flops / 1e9, rawFlops / 1e9, 100.0 * raw / op))


if __name__ == "__main__":
    main()
