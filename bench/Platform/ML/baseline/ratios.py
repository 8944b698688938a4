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
        scale = 1.0 if b["time_unit"] == "ms" else 1e-6
        times[b["name"]] = (b["real_time"] * scale, b.get("GFLOPS"), b["cpu_time"] * scale)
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
    # On a busy machine a run waits for a core as long as it computes: with one thread the
    # processor time of each side is printed too (ours: the predicting thread's; ONNX
    # Runtime's: its process's), a steadier comparison than the wall clock.
    for threads in (1, 4):
        theirs = ort(models, threads, iterations, node_path)
        print("load average now: %.2f %.2f %.2f" % os.getloadavg())
        for name in manifest:
            ms, _, cpu = mine["Runtime/%s/%d/real_time" % (name, threads)]
            their = theirs[name]
            print("%-24s threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms, outputs differ by %.2e relative"
                  % (name, threads, ms, their["medianMs"], compare(models, name, manifest)))
            if threads == 1:
                print("    processor time: ours %9.3f ms, ONNX Runtime %9.3f ms" % (cpu, their["cpuMedianMs"]))
            if name == "ConformerEncoder":
                print("    encoder throughput ratio (ours / ONNX Runtime, target >= 1.0): %.2f%s"
                      % (their["medianMs"] / ms, ", by processor time %.2f" % (their["cpuMedianMs"] / cpu) if threads == 1 else ""))
            else:
                print("    latency ratio (ours / ONNX Runtime, target <= 1.0): %.2f%s"
                      % (ms / their["medianMs"], ", by processor time %.2f" % (cpu / their["cpuMedianMs"]) if threads == 1 else ""))
    for i, shape in enumerate(("125x1024x4096", "125x4096x1024", "125x1024x1024")):
        for threads in (1, 4):
            op, flops, _ = mine["Runtime/LinearOp/%d/%d/real_time" % (i, threads)]
            raw, rawFlops, _ = mine["Runtime/RawOneDnnMatmul/%d/%d/real_time" % (i, threads)]
            print("matmul %s threads %d: linear op %.1f GFLOP/s, raw oneDNN %.1f GFLOP/s, efficiency %.0f%% (target >= 70%%)"
                  % (shape, threads, flops / 1e9, rawFlops / 1e9, 100.0 * raw / op))


if __name__ == "__main__":
    main()
