#!/usr/bin/python3
"""Runs the model runtime's benchmark and ONNX Runtime on the same models, inputs and
thread counts, compares their outputs and prints the ratios. Exits with an error when the
two runtimes' outputs differ by more than a model's tolerance (TOLERANCES).

    ratios.py BUILD_FOLDER [--small] [--iterations N] [--rounds N] [--contention] [--cores LIST] [--memory]
              [--layers N] [--threads LIST]

BUILD_FOLDER holds bench/Platform/ML/platform_ml_runtime_bench (build it with
CMAKE_BUILD_TYPE=Release). The models are written once into BUILD_FOLDER/ml-bench-models
(or ml-bench-models-small); onnxruntime-node is installed from bench/package-lock.json
into BUILD_FOLDER/ml-bench-node with --ignore-scripts (its bundled CPU library).

Both runtimes run pinned to the same four cores (--cores, default the last four this
process may use), on 1, 2 and 4 threads (--threads to choose), --rounds rounds (3) of
--iterations timed predictions (20) on each side. --layers N compares the
encoder alone at N conformer blocks instead of 4 (24 is the full model: about 4.5 GB of
ONNX file, written once into BUILD_FOLDER/ml-bench-models-Nlayers). --contention adds a busy process pinned to one of
those cores for the whole run, the same for both sides: what a prediction meets on a
desktop where another program computes. Run it with /usr/bin/python3 (Debian's numpy and
onnx), whatever python3 comes first on PATH.

The memory of a run is the resident set above the loaded model with its inputs: its peak
over the predictions (the first one included, when a run's working memory is first
taken) and what stays after them. These are taken with the allocator's defaults, as the
timings are, so part of a run's working memory can hide in pages that loading freed and
left resident (ONNX Runtime's more than ours, which gives them back first). --memory
compares how the peak grows with the input's length instead, with an allocator that
gives freed memory back at once: the encoder at its full width with two blocks, written
once per length into BUILD_FOLDER/ml-bench-models-memory (10, 40 and 160 s of audio), on
1 thread on the same cores, --rounds times (3 by default; two to three minutes), against
ONNX Runtime as it comes and without its memory arena (what its plan of a run needs).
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


PYTHON = "/usr/bin/python3"
CORES = None  # the cores both runtimes run on
# What both runtimes' processes get besides: --memory fixes the allocator's thresholds
# (see memory()).
EXTRA_ENV = {}


def pinned():
    os.sched_setaffinity(0, CORES)


def ort(models, threads, iterations, node_path, names, options=()):
    env = dict(os.environ, NODE_PATH=node_path, **EXTRA_ENV)
    out = subprocess.run(["node", "--expose-gc", os.path.join(HERE, "ort_bench.js")] + list(options) + [models, str(threads), str(iterations)] + names,
                         env=env, check=True, capture_output=True, text=True, preexec_fn=pinned).stdout
    return json.loads(out.strip().splitlines()[-1])


def ours(build, models, pattern, min_time, predictions=None):
    """Runs our benchmarks matching `pattern`; a `min_time` shorter than one prediction
    makes Google Benchmark call each benchmark once, with one timed prediction.
    `predictions` fixes the timed predictions of each model instead."""
    exe = os.path.join(build, "bench", "Platform", "ML", "platform_ml_runtime_bench")
    env = dict(os.environ, VOXELLE_ML_BENCH_MODELS=models, **EXTRA_ENV)
    if predictions:
        env["VOXELLE_ML_BENCH_PREDICTIONS"] = str(predictions)
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time, "--benchmark_filter=" + pattern],
                         env=env, check=True, capture_output=True, text=True, preexec_fn=pinned).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit("%s: %s" % (b["name"], b.get("error_message", "")))
        scale = 1.0 if b["time_unit"] == "ms" else 1e-6
        times[b["name"]] = (b["real_time"] * scale, b.get("GFLOPS"), b["cpu_time"] * scale, b)
    return times


def only(times):
    """The one benchmark's figures in `times` (its name tells the predictions it timed)."""
    if len(times) != 1:
        raise SystemExit("expected one benchmark, got %s" % (", ".join(times) or "none"))
    return next(iter(times.values()))


def busy(core):
    """A process that computes without pause on `core` until it is killed."""
    return subprocess.Popen([PYTHON, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, [core]))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else 0.5 * (ordered[middle - 1] + ordered[middle])


# How far the two runtimes' outputs may lie apart: the largest difference of an output,
# relative to that output's largest value (ONNX Runtime's), over all the outputs. The
# encoder, decoder step and LSTM step compute in fp16 on our side (every op's result
# rounded to halves) and in fp32 in ONNX Runtime; the streaming networks are fp32 on both
# sides. Measured when these were set (1 thread): the encoder 1.4e-3, the decoder step
# 7.8e-4, the LSTM step 4.2e-4, the streaming networks 2.5e-7 and 3.4e-7; each tolerance
# is several times that.
TOLERANCES = {"ConformerEncoder": 1e-2, "TransformerDecoderStep": 5e-3, "LstmJointStep": 5e-3, "StreamingVad": 1e-5, "StreamingVadFrames": 1e-5}


def compare(models, name, manifest):
    """The largest relative difference of the two runtimes' outputs (see TOLERANCES)."""
    worst = 0.0
    for output in manifest[name]["outputs"]:
        a = np.fromfile(os.path.join(models, name + ".ours", output["name"] + ".bin"), dtype=np.float32)
        b = np.fromfile(os.path.join(models, name + ".ort", output["name"] + ".bin"), dtype=np.float32)
        worst = max(worst, float(np.max(np.abs(a - b)) / max(float(np.max(np.abs(b))), 1e-30)))
    return worst


def main():
    global CORES
    sys.stdout.reconfigure(line_buffering=True)  # (each round as it ends, also into a file)
    build = os.path.abspath(sys.argv[1])
    allowed = sorted(os.sched_getaffinity(0))
    CORES = [int(c) for c in sys.argv[sys.argv.index("--cores") + 1].split(",")] if "--cores" in sys.argv else allowed[-4:]
    contention = "--contention" in sys.argv
    load = None
    if contention:
        load = busy(CORES[0])
    try:
        if "--memory" in sys.argv:
            memory(build)
        else:
            run(build)
    finally:
        if load:
            load.kill()
            load.wait()


def run(build):
    small = "--small" in sys.argv
    iterations = int(sys.argv[sys.argv.index("--iterations") + 1]) if "--iterations" in sys.argv else 20
    layers = sys.argv[sys.argv.index("--layers") + 1] if "--layers" in sys.argv else None
    models = os.path.join(build, "ml-bench-models-small" if small else "ml-bench-models-%slayers" % layers if layers else "ml-bench-models")
    if not os.path.exists(os.path.join(models, "manifest.json")):
        subprocess.run([PYTHON, os.path.join(HERE, "make_models.py"), models] + (["--small"] if small else []) + (["--layers", layers] if layers else []),
                       check=True)
    with open(os.path.join(models, "manifest.json")) as f:
        manifest = json.load(f)
    if layers:
        manifest = {"ConformerEncoder": manifest["ConformerEncoder"]}
    threadCounts = [int(t) for t in sys.argv[sys.argv.index("--threads") + 1].split(",")] if "--threads" in sys.argv else [1, 2, 4]
    node_path = node_modules(build)
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    print("load average: %.2f %.2f %.2f (the figures are only as steady as the machine)" % os.getloadavg())
    print("both runtimes on cores %s%s" % (",".join(map(str, CORES)), ", a busy process on core %d" % CORES[0] if "--contention" in sys.argv else ""))
    # Each model and thread count is timed on both sides back to back, round after round,
    # so that a change in the machine's load falls on both. A round times the same number
    # of predictions on each side (--iterations), each side warmed up by three predictions
    # first, and takes the median of their times; each round is printed, and the ratio
    # given is the median of the rounds' ratios, with their range. On a busy machine a run
    # waits for a core as long as it computes: with one thread the processor time of each
    # side is printed too (the median of a prediction's, the whole process's on both
    # sides), a steadier comparison than the wall clock.
    print("each round: the median of %d predictions on each side; outputs may differ by at most the tolerance given"
          " (the largest difference relative to the output's largest value)" % iterations)
    single = {}
    mismatched = []
    for threads in threadCounts:
        for name in manifest:
            encoder = name == "ConformerEncoder"
            runs = []
            for index in range(rounds):
                record = only(ours(build, models, "^Runtime/%s/%d/" % (name, threads), 1, iterations))[3]
                their = ort(models, threads, iterations, node_path, [name])[name]
                runs.append((record["median_ms"], their["medianMs"], record["cpu_median_ms"], their["cpuMedianMs"], record, their))
                ratio = runs[-1][1] / runs[-1][0] if encoder else runs[-1][0] / runs[-1][1]
                print("%-24s threads %d round %d: ours %9.3f ms, ONNX Runtime %9.3f ms, ratio %.2f" % (name, threads, index + 1, runs[-1][0], runs[-1][1], ratio))
            ms = median([r[0] for r in runs])
            if threads == 1:
                single[name] = ms
            theirs = median([r[1] for r in runs])
            difference, tolerance = compare(models, name, manifest), TOLERANCES.get(name, 1e-2)
            if not difference <= tolerance:
                mismatched.append("%s on %d thread%s (%.2e)" % (name, threads, "" if threads == 1 else "s", difference))
            print("%-24s threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms (medians of %d rounds, load now %.2f), outputs differ by %.2e relative"
                  " (tolerance %.0e%s)" % (name, threads, ms, theirs, rounds, os.getloadavg()[0], difference, tolerance,
                                         "" if difference <= tolerance else ", EXCEEDED"))
            # Throughput for the encoder (theirs / ours, higher is better), latency for the steps.
            ratios = [(r[1] / r[0]) if encoder else (r[0] / r[1]) for r in runs]
            cpuRatios = [(r[3] / r[2]) if encoder else (r[2] / r[3]) for r in runs]
            if threads == 1:
                print("    processor time: ours %9.3f ms, ONNX Runtime %9.3f ms" % (median([r[2] for r in runs]), median([r[3] for r in runs])))
            print("    %s ratio (ours / ONNX Runtime, target %s): %.2f (rounds %.2f-%.2f)%s"
                  % ("encoder throughput" if encoder else "latency", ">= 1.0" if encoder else "<= 1.0", median(ratios), min(ratios), max(ratios),
                     ", by processor time %.2f" % median(cpuRatios) if threads == 1 else ""))
            if threads > 1 and name in single:
                print("    against ours on 1 thread: %.2f times as fast (target >= 1.0)" % (single[name] / ms))
            record, their = runs[-1][4], runs[-1][5]
            weights = record["fp32_weights_MB"]
            print("    memory: weights %.1f MB; loading peak %.2fx the weights (target <= 1.2); above the loaded model and inputs, peak"
                  " while predicting %.1f MB, ONNX Runtime %.1f MB; kept after predicting %.1f MB, ONNX Runtime %.1f MB"
                  % (weights, record["load_peak_MB"] / weights, record["run_peak_MB"], their["runPeakMB"], record["run_kept_MB"], their["runGrowthMB"]))
    if not layers:
        products(build, models)
    if mismatched:
        raise SystemExit("the two runtimes' outputs differ by more than the tolerance: " + "; ".join(mismatched))


def products(build, models):
    """The encoder's products as one-op programs against raw oneDNN matmuls."""
    mine = ours(build, models, "^Runtime/(LinearOp|RawOneDnnMatmul)/", 1)
    for i, shape in enumerate(("125x1024x4096", "125x4096x1024", "125x1024x1024")):
        for threads in (1, 4):
            op, flops, _, _ = mine["Runtime/LinearOp/%d/%d/real_time" % (i, threads)]
            raw, rawFlops, _, _ = mine["Runtime/RawOneDnnMatmul/%d/%d/real_time" % (i, threads)]
            print("matmul %s threads %d: linear op %.1f GFLOP/s, raw oneDNN %.1f GFLOP/s, efficiency %.0f%% (target >= 70%%)"
                  % (shape, threads, flops / 1e9, rawFlops / 1e9, 100.0 * raw / op))


def memory(build):
    """The encoder's peak resident set while predicting, at each length, on both sides, and
    how fast it grows with the length.

    Both processes run with glibc's allocator returning what is freed above 128 KiB to the
    system at once (fixed mmap and trim thresholds; by default the mmap threshold rises to
    32 MiB as large blocks are freed). Otherwise what loading frees (the file read, the
    parsed model) stays resident, and a run's working memory hides in it without raising
    the resident set: ONNX Runtime's encoder at 125 frames then shows a peak of 1-20 MB
    where it needs about 40. The timings printed here are taken with that allocator."""
    EXTRA_ENV["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
    small = "--small" in sys.argv
    folder = os.path.join(build, "ml-bench-models-memory-small" if small else "ml-bench-models-memory")
    if not os.path.exists(os.path.join(folder, "lengths.json")):
        subprocess.run([PYTHON, os.path.join(HERE, "make_models.py"), folder, "--memory"] + (["--small"] if small else []), check=True)
    with open(os.path.join(folder, "lengths.json")) as f:
        written = json.load(f)
    node_path = node_modules(build)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("both runtimes on 1 thread, cores %s%s; the encoder (width %d, %d heads, feed-forward %d) with %d blocks;"
          " memory above the loaded model and inputs" % (",".join(map(str, CORES)), ", a busy process on core %d" % CORES[0] if "--contention" in sys.argv else "",
                                                        written["width"], written["heads"], written["ff"], written["blocks"]))
    # ONNX Runtime's peak varies from run to run (4-46 MB at 125 frames on one machine: its
    # arena sometimes has room left from loading): the figures are medians of the rounds,
    # with their range. Without its arena (once: that figure is steady) it shows what its
    # plan of a run needs, the stricter comparison.
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    peaks = []
    mismatched = []
    for frames in written["lengths"]:
        models = os.path.join(folder, str(frames))
        with open(os.path.join(models, "manifest.json")) as f:
            manifest = json.load(f)
        runs = []
        for _ in range(rounds):
            ms, _, _, record = ours(build, models, "^Runtime/ConformerEncoder/1/", 0.001)["Runtime/ConformerEncoder/1/real_time"]
            their = ort(models, 1, 1, node_path, ["ConformerEncoder"])["ConformerEncoder"]
            runs.append((record["run_peak_MB"], their["runPeakMB"], record["run_kept_MB"], their["runGrowthMB"], ms, their["medianMs"]))
        bare = ort(models, 1, 1, node_path, ["ConformerEncoder"], ["--no-arena"])["ConformerEncoder"]["runPeakMB"]
        figures = [median([r[i] for r in runs]) for i in range(6)]
        peaks.append((frames, figures[0], figures[1], bare))
        difference, tolerance = compare(models, "ConformerEncoder", manifest), TOLERANCES["ConformerEncoder"]
        if not difference <= tolerance:
            mismatched.append("%d frames (%.2e)" % (frames, difference))
        print("%5d frames (%5d mel frames): peak ours %7.1f MB (%.1f-%.1f), ONNX Runtime %7.1f MB (%.1f-%.1f), without its arena %7.1f MB;"
              " kept ours %7.1f MB, ONNX Runtime %7.1f MB; ours %.0f ms, ONNX Runtime %.0f ms; outputs differ by %.2e relative (tolerance %.0e%s)"
              % (frames, 8 * frames, figures[0], min(r[0] for r in runs), max(r[0] for r in runs), figures[1], min(r[1] for r in runs),
                 max(r[1] for r in runs), bare, figures[2], figures[3], figures[4], figures[5], difference, tolerance,
                 "" if difference <= tolerance else ", EXCEEDED"))
    # Between each two lengths and from the shortest to the longest, in MB per 1000
    # subsampled frames (80 s of audio).
    spans = list(zip(peaks, peaks[1:])) + ([(peaks[0], peaks[-1])] if len(peaks) > 2 else [])
    ratio = lambda a, b: a / b if b > 0 else float("inf")
    for (a, oursA, theirsA, bareA), (b, oursB, theirsB, bareB) in spans:
        per = 1000.0 / (b - a)
        growth, theirGrowth, bareGrowth = (oursB - oursA) * per, (theirsB - theirsA) * per, (bareB - bareA) * per
        print("%5d -> %5d frames: the peak grows %.1f MB per 1000 frames, ONNX Runtime's %.1f MB, without its arena %.1f MB;"
              " ratio (ours / ONNX Runtime, target <= 1.0): %.2f, without its arena %.2f"
              % (a, b, growth, theirGrowth, bareGrowth, ratio(growth, theirGrowth), ratio(growth, bareGrowth)))
    if mismatched:
        raise SystemExit("the two runtimes' encoder outputs differ by more than the tolerance at " + "; ".join(mismatched))

if __name__ == "__main__":
    main()
