#!/usr/bin/python3
"""Runs the model runtime's benchmark and ONNX Runtime on the same models, inputs and
thread counts, compares their outputs and prints the ratios. Exits with an error when the
two runtimes' outputs differ by more than a model's tolerance (TOLERANCES) in any round,
or when a target is missed: ours behind ONNX Runtime, a prediction slower on more
threads than on one, a model whose loading peak passes its bound, the encoder's products
below MATMUL_EFFICIENCY of raw oneDNN's speed (with --memory: ours growing faster with the
input's length than ONNX Runtime). The targets are judged on the medians of three rounds
or more (JUDGED_ROUNDS); a run of fewer rounds prints its figures without them.

    ratios.py BUILD_FOLDER [--small] [--iterations N] [--rounds N] [--contention] [--cores LIST] [--memory]
              [--layers N] [--lengths] [--threads LIST]

BUILD_FOLDER holds bench/Platform/ML/platform_ml_runtime_bench (build it with
CMAKE_BUILD_TYPE=Release). The models are written once into BUILD_FOLDER/ml-bench-models
(or ml-bench-models-small) and again when make_models.py changes; onnxruntime-node is
installed from bench/package-lock.json into BUILD_FOLDER/ml-bench-node with
--ignore-scripts (its bundled CPU library).

Besides the default set, the encoder runs at every length the toolkit feeds its encoders
(make_models.py's TOOLKIT_LENGTHS: the streaming chunks and window, the offline
transducer's 15 s window, Whisper's 30 s), with the default set's weights, written once
into BUILD_FOLDER/ml-bench-models-lengths; --lengths runs only those.

Both runtimes run pinned to the same four cores (--cores, default the last four this
process may use), on 1, 2 and 4 threads (--threads to choose), --rounds rounds (3) of
--iterations timed predictions (20) on each side; the rounds are interleaved (each round
runs every model, length and thread count once) and the side that goes first alternates.
A warm-up round comes first, its figures discarded, so that no case depends on its place
in the run (the first process of a run met files and caches the later ones found ready).
Each round compares the two sides' last prediction. How much faster more threads make
ours is judged on one loaded model timed on every thread count in turn, prediction by
prediction, in one process (Runtime/Threads): the same loaded program meets the same
moments of the machine's load on every count (the figure from the separate processes is
printed beside it). What a call costs by itself, an empty network of one op, is timed on
both sides every round and printed beside the small networks' ratios.
--layers N compares the encoder alone at N conformer blocks instead of 4, at the default
set's length and (with --lengths) at the toolkit's (24 is the full model: about 2.5 GB of
ONNX weights, written once into BUILD_FOLDER/ml-bench-models-Nlayers). --contention adds
a busy process pinned to one of those cores for the whole run, the same for both sides:
what a prediction meets on a desktop where another program computes. Run it with
/usr/bin/python3 (Debian's numpy and onnx), whatever python3 comes first on PATH.

The memory of a run is the resident set above the loaded model with its inputs: its peak
over the predictions (the first one included, when a run's working memory is first
taken) and what stays after them. These are taken with the allocator's defaults, as the
timings are, so part of a run's working memory can hide in pages that loading freed and
left resident (ONNX Runtime's more than ours, which gives them back first). --memory
compares how the peak grows with the input's length instead, with an allocator that
gives freed memory back at once: the encoder at its full width with two blocks, written
once per length into BUILD_FOLDER/ml-bench-models-memory (10, 40 and 160 s of audio), on
1 thread on the same cores, --rounds rounds (3 by default; three to four minutes) after a
warm-up round, every length once a round and the side going first alternating, against
ONNX Runtime as it comes and without its memory arena (what its plan of a run needs).
"""
import json
import os
import shutil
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


def ours_threads(build, models, name, counts, cycles):
    """Our median time of a prediction of `name` on each of `counts` threads, one loaded
    model timed on them in turn (Runtime/Threads), `cycles` predictions on each."""
    exe = os.path.join(build, "bench", "Platform", "ML", "platform_ml_runtime_bench")
    env = dict(os.environ, VOXELLE_ML_BENCH_MODELS=models, VOXELLE_ML_BENCH_THREADS=",".join(map(str, counts)),
               VOXELLE_ML_BENCH_PREDICTIONS=str(cycles), **EXTRA_ENV)
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=^Runtime/Threads/%s/" % name],
                         env=env, check=True, capture_output=True, text=True, preexec_fn=pinned).stdout
    b = only({b["name"]: b for b in json.loads(out)["benchmarks"]})
    if b.get("error_occurred"):
        raise SystemExit("%s: %s" % (b["name"], b.get("error_message", "")))
    return {t: b["median_ms_%d" % t] for t in counts}


def empty_call(build):
    """The folder of EmptyCall, a network of one op on four values: what a call costs by
    itself on each side (written once into BUILD_FOLDER/ml-bench-models-call)."""
    folder = os.path.join(build, "ml-bench-models-call")
    if not os.path.exists(os.path.join(folder, "manifest.json")):
        sys.path.insert(0, HERE)
        import make_models
        g = make_models.Graph("EmptyCall", 6, "fp32")
        g.output(g.unary("relu", g.input("x", [1, 4])))
        make_models.write(folder, [(g, {"x": np.array([[0.5, -1.0, 2.0, -0.25]], dtype=np.float32)})])
    return folder


# Predictions of the empty call a round on each side.
CALL_PREDICTIONS = 2000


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
# rounded to halves) and in fp32 in ONNX Runtime; the streaming networks and the encoder
# in fp32 ("ConformerEncoder32") are fp32 on both sides. Measured when these were set (1
# thread): the encoder 1.4e-3, the decoder step 7.8e-4, the LSTM step 4.2e-4, the
# streaming networks 2.5e-7 and 3.4e-7, the encoder in fp32 1.2e-6; each tolerance is
# several times that.
TOLERANCES = {"ConformerEncoder": 1e-2, "TransformerDecoderStep": 5e-3, "LstmJointStep": 5e-3, "StreamingVad": 1e-5, "StreamingVadFrames": 1e-5,
              "ConformerEncoder32": 1e-4}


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


def option(name, default, kind=str):
    return kind(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def written(folder, arguments, index):
    """The index file of `folder`, which make_models.py writes (with `arguments`) first
    when it is not there or older than make_models.py."""
    maker = os.path.join(HERE, "make_models.py")
    path = os.path.join(folder, index)
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(maker):
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run([PYTHON, maker, folder] + arguments, check=True)
    with open(os.path.join(folder, index)) as f:
        return json.load(f)


# The models that hold halves on our side and compute in fp16 (every op's result rounded
# to halves), reading half the bytes ONNX Runtime reads in fp32; the streaming networks,
# and the encoder of the default set's fp32/ folder, are fp32 on both sides.
HALVES = {"ConformerEncoder", "TransformerDecoderStep", "LstmJointStep"}

# The peak of the resident set while a model loads, over its weights in fp32 (what
# make_models.py counts), at most; LOAD_PEAKS names a model that has its own bound.
LOAD_PEAK = 1.2
# The streaming networks' weights are under a megabyte or so (0.37 and 1.18 MB), and
# beside them a loaded program holds its own structures whatever its weights: the parsed
# program, its plan, its values' table and the convolutions' laid-out weights (about
# 0.7 MB for the network unrolled over 8 frames, 0.05 MB for the batched one, whose
# loading passes through up to 0.3 MB more). Against such weights that is more than the
# fifth allowed to a large model: measured 1.1-1.8 times the weights and 1.9-2.1 times.
# Their bounds still catch a second copy of the weights kept beside the first.
LOAD_PEAKS = {"StreamingVad": 2.0, "StreamingVadFrames": 2.5}

# More threads never make a prediction slower: its time on 1 thread over its time on
# more, at least (the median of the rounds'), one loaded model timed on both in turn in
# one process (Runtime/Threads). Timed in separate processes, the small networks' figures
# moved by a tenth from process to process, every round alike, however many threads they
# ran on: StreamingVadFrames 0.90-0.94 "on 4 threads against 1" where its predictions ran
# on the caller's thread alone on both (the same code, the same jobs: none handed on).
THREAD_SPEEDUP = 0.95

# Models whose prediction takes a fraction of a millisecond time this many times
# --iterations on each side: the median of 20 such predictions spans a few milliseconds,
# and one burst of another program's work on the cores moved it by a fifth from one
# thread count to the next, though their runs compute the same on the caller's thread.
SHORT_PREDICTIONS = {"LstmJointStep": 5, "StreamingVad": 10, "StreamingVadFrames": 10}

# The encoder's products as one-op programs, over raw oneDNN matmuls on the same shapes,
# at least (the median of the rounds' efficiencies).
MATMUL_EFFICIENCY = 0.70

# Targets are judged on the medians of at least this many rounds: one or two rounds on a
# shared machine say too little. A run of fewer rounds, or at the toy sizes of --small,
# prints its figures without targets (outputs beyond a tolerance fail every run).
JUDGED_ROUNDS = 3


class Targets:
    """The targets of a run: each one printed decides the exit status."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.small = "--small" in sys.argv
        self.judged = rounds >= JUDGED_ROUNDS and not self.small
        self.missed = []

    def __call__(self, bound, met, what):
        """What follows a figure: its target `bound` and whether it is `met`, when targets
        are judged (a missed one, `what`, fails the run); nothing otherwise."""
        if not self.judged:
            return ""
        if not met:
            self.missed.append(what)
        return ", target %s%s" % (bound, "" if met else ", MISSED")

    def finish(self, mismatched=()):
        """Exits with an error when outputs differed beyond their tolerance or a target
        was missed."""
        if self.small:
            print("no targets judged: the models are at toy sizes")
        elif not self.judged:
            print("no targets judged: %d round%s; they are judged on the medians of %d rounds or more"
                  % (self.rounds, "" if self.rounds == 1 else "s", JUDGED_ROUNDS))
        failures = []
        if mismatched:
            failures.append("the two runtimes' outputs differ by more than the tolerance: " + "; ".join(mismatched))
        if self.missed:
            failures.append("targets missed: " + "; ".join(self.missed))
        if failures:
            raise SystemExit("\n".join(failures))


class Case:
    """One model of a folder on one thread count, timed on both sides once a round."""

    def __init__(self, models, manifest, name, threads, iterations, frames=None, fp32=False):
        self.models, self.manifest, self.name, self.threads, self.iterations = models, manifest, name, threads, iterations
        self.frames, self.fp32 = frames, fp32
        self.encoder = name == "ConformerEncoder"
        self.halves = name in HALVES and not fp32
        self.tolerance = TOLERANCES.get(name + ("32" if fp32 else ""), 1e-2)
        # Per round: ours and ONNX Runtime's median wall time and processor time of a
        # prediction, their records and how far their outputs lay apart.
        self.rounds = []
        # Per round: ours on every thread count, one loaded model in one process (median
        # ms by thread count).
        self.together = []

    def label(self):
        return self.name + (" at %d frames" % self.frames if self.frames else " (fp32)" if self.fp32 else "")

    def named(self, threads=None):
        threads = self.threads if threads is None else threads
        return "%s on %d thread%s" % (self.label(), threads, "" if threads == 1 else "s")

    def precision(self):
        return "ours fp16, ONNX Runtime fp32" if self.halves else "fp32 on both sides"

    def run(self, build, node_path, oursFirst, iterations=None):
        iterations = iterations or self.iterations
        sides = [lambda: only(ours(build, self.models, "^Runtime/%s/%d/" % (self.name, self.threads), 1, iterations))[3],
                 lambda: ort(self.models, self.threads, iterations, node_path, [self.name])[self.name]]
        if oursFirst:
            record, their = sides[0](), sides[1]()
        else:
            their, record = sides[1](), sides[0]()
        self.rounds.append({"ours": record["median_ms"], "theirs": their["medianMs"], "ours_cpu": record["cpu_median_ms"],
                            "theirs_cpu": their["cpuMedianMs"], "record": record, "their": their,
                            "difference": compare(self.models, self.name, self.manifest)})
        return self.rounds[-1]

    def ratio(self, r, wall=True):
        """Throughput for the encoder (theirs / ours, higher is better), latency for the
        steps (ours / theirs, lower is better)."""
        a, b = (r["ours"], r["theirs"]) if wall else (r["ours_cpu"], r["theirs_cpu"])
        return b / a if self.encoder else a / b

    def ratios(self, wall=True):
        return [self.ratio(r, wall) for r in self.rounds]

    def median(self, key):
        return median([r[key] for r in self.rounds])

    def difference(self):
        return max(r["difference"] for r in self.rounds)

    def against(self, targets):
        """The ratio to ONNX Runtime, the median of the rounds' with their range, and its
        target."""
        ratios = self.ratios()
        ahead = median(ratios) >= 1.0 if self.encoder else median(ratios) <= 1.0
        return "%s ratio (%s) %.2f (rounds %.2f-%.2f)%s%s" % (
            "throughput" if self.encoder else "latency", self.precision(), median(ratios), min(ratios), max(ratios),
            targets(">= 1.0" if self.encoder else "<= 1.0", ahead, "%s behind ONNX Runtime" % self.named()),
            ", by processor time %.2f" % median(self.ratios(False)) if self.threads == 1 else "")

    def outputs(self):
        difference = self.difference()
        return "outputs differ by %.2e relative at most (tolerance %.0e%s)" % (difference, self.tolerance, "" if difference <= self.tolerance else ", EXCEEDED")


def run(build):
    small = "--small" in sys.argv
    iterations = option("--iterations", 20, int)
    layers = option("--layers", None)
    threadCounts = [int(t) for t in option("--threads", "1,2,4").split(",")]
    rounds = option("--rounds", 3, int)
    targets = Targets(rounds)
    node_path = node_modules(build)
    cases = []
    default = None
    # The default set (or the encoder alone at --layers blocks) and the encoder in fp32,
    # unless only the lengths are asked for. A model's thread counts follow one another
    # in a round, so that its figures on more threads are compared with its figure on
    # one from nearly the same time.
    if "--lengths" not in sys.argv:
        default = os.path.join(build, "ml-bench-models-small" if small else "ml-bench-models-%slayers" % layers if layers else "ml-bench-models")
        manifest = written(default, (["--small"] if small else []) + (["--layers", layers] if layers else []), "manifest.json")
        if layers:
            manifest = {"ConformerEncoder": manifest["ConformerEncoder"]}
        cases += [Case(default, manifest, name, threads, iterations * SHORT_PREDICTIONS.get(name, 1)) for name in manifest for threads in threadCounts]
        if not layers:
            fp32 = os.path.join(default, "fp32")
            with open(os.path.join(fp32, "manifest.json")) as f:
                manifest = json.load(f)
            cases += [Case(fp32, manifest, "ConformerEncoder", threads, iterations, fp32=True) for threads in threadCounts]
    # The encoder at every length the toolkit feeds it (make_models.py's TOOLKIT_LENGTHS),
    # with as many blocks as the default set's. A length over the default set's 125 frames
    # times proportionally fewer predictions, at least 5.
    lengths = None
    if not layers or "--lengths" in sys.argv:
        folder = os.path.join(build, "ml-bench-models-lengths" + ("-small" if small else "") + ("-%slayers" % layers if layers else ""))
        lengths = written(folder, ["--lengths"] + (["--small"] if small else []) + (["--layers", layers] if layers else []), "lengths.json")
        for length in lengths["lengths"]:
            models = os.path.join(folder, str(length["frames"]))
            with open(os.path.join(models, "manifest.json")) as f:
                manifest = json.load(f)
            count = min(iterations, max(5, round(iterations * 125 / length["frames"])))
            cases += [Case(models, manifest, "ConformerEncoder", threads, count, length["frames"]) for threads in threadCounts]
    efficiencies = []

    print("load average: %.2f %.2f %.2f (the figures are only as steady as the machine)" % os.getloadavg())
    print("both runtimes on cores %s%s" % (",".join(map(str, CORES)), ", a busy process on core %d" % CORES[0] if "--contention" in sys.argv else ""))
    # Rounds are interleaved: each round times every model, length and thread count once
    # on each side, so that a change in the machine's load falls on all of them, and the
    # side that goes first alternates from one to the next and from round to round. A
    # side's figure in a round is the median of its timed predictions (--iterations, each
    # side warmed up by three predictions first); the figures given at the end are the
    # medians of the rounds, with the ratios' range. Every round's outputs are compared.
    # On a busy machine a run waits for a core as long as it computes: with one thread the
    # processor time of each side is given too (the median of a prediction's, the whole
    # process's on both sides), a steadier comparison than the wall clock.
    print("each round: the median of %d predictions on each side (fewer for the encoder's longer inputs, more for the shortest"
          " predictions); outputs of the last prediction on each side may differ by at"
          " most the tolerance given (the largest difference relative to the output's largest value)" % iterations)
    # A model's thread counts, which follow one another in a round: after the last of
    # them, ours is timed on all of them in one process (Runtime/Threads).
    groups = {}
    for case in cases:
        groups.setdefault((case.models, case.name), []).append(case)
    callModels, callRounds = empty_call(build), []

    def emptyCall():
        return {"ours": only(ours(build, callModels, "^Runtime/EmptyCall/1/", 1, CALL_PREDICTIONS))[3]["median_ms"],
                "theirs": ort(callModels, 1, CALL_PREDICTIONS, node_path, ["EmptyCall"])["EmptyCall"]["medianMs"]}
    # The warm-up round: every case once on each side (a quarter of the predictions, at
    # least three), the empty call and the thread counts in one process, nothing kept.
    for position, case in enumerate(cases):
        case.run(build, node_path, position % 2 == 0, max(3, case.iterations // 4))
        case.rounds.pop()
    for (models, name), group in groups.items():
        if len(group) > 1:
            ours_threads(build, models, name, [c.threads for c in group], max(3, group[0].iterations // 4))
    emptyCall()
    print("warm-up round done (not counted): load average %.2f %.2f %.2f" % os.getloadavg())
    for index in range(rounds):
        for position, case in enumerate(cases):
            oursFirst = (index + position) % 2 == 0
            r = case.run(build, node_path, oursFirst)
            print("round %d %-36s threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms, ratio %.2f, outputs differ by %.1e%s"
                  % (index + 1, case.label(), case.threads, r["ours"], r["theirs"], case.ratio(r), r["difference"],
                     "" if oursFirst else " (ONNX Runtime first)"))
            group = groups[(case.models, case.name)]
            if case is group[-1] and len(group) > 1:
                together = ours_threads(build, case.models, case.name, [c.threads for c in group], case.iterations)
                for c in group:
                    c.together.append(together)
                print("round %d %-36s ours on %s threads in one process: %s" % (
                    index + 1, case.label(), ", ".join(str(c.threads) for c in group),
                    ", ".join("%.3f ms" % together[c.threads] for c in group)))
        r = emptyCall()
        callRounds.append(r)
        print("round %d an empty call (one op on four values): ours %.4f ms, ONNX Runtime %.4f ms" % (index + 1, r["ours"], r["theirs"]))
        if default and not layers:
            efficiencies.append(products(build, default, "round %d " % (index + 1)))
    print("load average now: %.2f %.2f %.2f" % os.getloadavg())

    print("figures: medians of %d round%s, with the range of the rounds' ratios" % (rounds, "" if rounds == 1 else "s"))
    mismatched = [case.named() + " (%.2e)" % case.difference() for case in cases if not case.difference() <= case.tolerance]
    single = {(c.models, c.name): c for c in cases if c.threads == 1}

    def speedup(case):
        """How much faster than on 1 thread, the median of the rounds', with its target:
        judged on the one loaded model timed on every thread count in turn; the figure of
        the separate processes beside it."""
        one = single.get((case.models, case.name))
        if case.threads == 1 or not one:
            return ""
        speedups = [t[1] / t[case.threads] for t in case.together]
        apart = [a["ours"] / b["ours"] for a, b in zip(one.rounds, case.rounds)]
        return ("; ours against ours on 1 thread: %.2f times as fast (rounds %.2f-%.2f; one model in one process, the thread"
                " counts in turn)%s, %.2f (%.2f-%.2f) timed in separate processes") % (
            median(speedups), min(speedups), max(speedups),
            targets(">= %.2f" % THREAD_SPEEDUP, median(speedups) >= THREAD_SPEEDUP, "%s slower than on 1" % case.named()),
            median(apart), min(apart), max(apart))

    callOurs, callTheirs = median([r["ours"] for r in callRounds]), median([r["theirs"] for r in callRounds])
    print("an empty call (one op on four values, what a call costs by itself): ours %.4f ms, ONNX Runtime %.4f ms"
          " (rounds: ours %.4f-%.4f, ONNX Runtime %.4f-%.4f)" % (callOurs, callTheirs, min(r["ours"] for r in callRounds),
                                                               max(r["ours"] for r in callRounds), min(r["theirs"] for r in callRounds),
                                                               max(r["theirs"] for r in callRounds)))

    def perCall(case):
        """For a network of a millisecond or less: its time per call on both sides with the
        empty call's, and its ratio without them."""
        ours_, theirs = case.median("ours"), case.median("theirs")
        if case.encoder or max(ours_, theirs) > 1.0:
            return ""
        return ("\n    per call: ours %.4f ms, ONNX Runtime %.4f ms, of which an empty call takes %.4f and %.4f ms;"
                " the ratio without the empty calls %.2f" % (ours_, theirs, callOurs, callTheirs,
                                                             max(ours_ - callOurs, 0.0) / max(theirs - callTheirs, 1e-9)))

    first = {}
    for case in cases:
        if case.frames:
            continue
        first.setdefault((case.models, case.name), case)
        print("%-24s threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms; %s"
              % (case.label(), case.threads, case.median("ours"), case.median("theirs"), case.outputs()))
        if case.threads == 1:
            print("    processor time: ours %9.3f ms, ONNX Runtime %9.3f ms" % (case.median("ours_cpu"), case.median("theirs_cpu")))
        print("    " + case.against(targets) + speedup(case) + perCall(case))
        weights = case.rounds[-1]["record"]["fp32_weights_MB"]
        records = [r["record"] for r in case.rounds]
        # A model's loading peak is judged once, on its first thread count.
        bound = LOAD_PEAKS.get(case.label(), LOAD_PEAK)
        peak = median([r["load_peak_MB"] for r in records]) / weights
        judged = targets("<= %.1f" % bound, peak <= bound, "%s loading peak %.2fx its weights" % (case.label(), peak)) \
            if first[(case.models, case.name)] is case else ""
        print("    memory: weights %.1f MB in fp32; loading peak %.2fx that%s; above the loaded model and inputs, peak"
              " while predicting %.1f MB, ONNX Runtime %.1f MB; kept after predicting %.1f MB, ONNX Runtime %.1f MB"
              % (weights, peak, judged,
                 median([r["run_peak_MB"] for r in records]), median([r["their"]["runPeakMB"] for r in case.rounds]),
                 median([r["run_kept_MB"] for r in records]), median([r["their"]["runGrowthMB"] for r in case.rounds])))
    if lengths:
        print("the encoder (%d blocks; ours fp16, ONNX Runtime fp32) at the lengths the toolkit feeds it, in frames of 80 ms:" % lengths["blocks"])
        for length in lengths["lengths"]:
            print("  %4d frames (%5.2f s): %s" % (length["frames"], 0.08 * length["frames"], length["source"]))
        for case in cases:
            if case.frames:
                print("encoder %4d frames threads %d: ours %9.3f ms, ONNX Runtime %9.3f ms (%d predictions a round); %s%s; %s"
                      % (case.frames, case.threads, case.median("ours"), case.median("theirs"), case.iterations, case.against(targets),
                         speedup(case), case.outputs()))
    for shape, threads in efficiencies[0] if efficiencies else ():
        rounds_ = [e[(shape, threads)] for e in efficiencies]
        print("matmul %s threads %d: the linear op at %.0f%% of raw oneDNN's speed (rounds %.0f-%.0f%%)%s"
              % (shape, threads, 100 * median(rounds_), 100 * min(rounds_), 100 * max(rounds_),
                 targets(">= %.0f%%" % (100 * MATMUL_EFFICIENCY), median(rounds_) >= MATMUL_EFFICIENCY,
                         "matmul %s on %d thread%s" % (shape, threads, "" if threads == 1 else "s"))))
    targets.finish(mismatched)


def products(build, models, prefix):
    """The encoder's products as one-op programs against raw oneDNN matmuls: each shape's
    and thread count's efficiency (raw oneDNN's time over the op's), each printed after
    `prefix`."""
    mine = ours(build, models, "^Runtime/(LinearOp|RawOneDnnMatmul)/", 1)
    efficiency = {}
    for i, shape in enumerate(("125x1024x4096", "125x4096x1024", "125x1024x1024")):
        for threads in (1, 4):
            op, flops, _, _ = mine["Runtime/LinearOp/%d/%d/real_time" % (i, threads)]
            raw, rawFlops, _, _ = mine["Runtime/RawOneDnnMatmul/%d/%d/real_time" % (i, threads)]
            efficiency[(shape, threads)] = raw / op
            print("%smatmul %s threads %d: linear op %.1f GFLOP/s, raw oneDNN %.1f GFLOP/s, efficiency %.0f%%"
                  % (prefix, shape, threads, flops / 1e9, rawFlops / 1e9, 100.0 * raw / op))
    return efficiency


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
    lengths = written(folder, ["--memory"] + (["--small"] if small else []), "lengths.json")
    node_path = node_modules(build)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("both runtimes on 1 thread, cores %s%s; the encoder (width %d, %d heads, feed-forward %d) with %d blocks;"
          " memory above the loaded model and inputs" % (",".join(map(str, CORES)), ", a busy process on core %d" % CORES[0] if "--contention" in sys.argv else "",
                                                        lengths["width"], lengths["heads"], lengths["ff"], lengths["blocks"]))
    # ONNX Runtime's peak varies from run to run (4-46 MB at 125 frames on one machine: its
    # arena sometimes has room left from loading): the figures are medians of the rounds,
    # with their range. Without its arena (once: that figure is steady) it shows what its
    # plan of a run needs, the stricter comparison.
    rounds = option("--rounds", 3, int)
    targets = Targets(rounds)
    peaks = []
    mismatched = []
    folders = {frames: os.path.join(folder, str(frames)) for frames in lengths["lengths"]}
    manifests = {}
    for frames, models in folders.items():
        with open(os.path.join(models, "manifest.json")) as f:
            manifests[frames] = json.load(f)

    def both(frames, oursFirst):
        """One prediction timed on each side (after their three warm-up predictions), and how
        far their outputs lie apart."""
        models = folders[frames]
        sides = [lambda: ours(build, models, "^Runtime/ConformerEncoder/1/", 0.001)["Runtime/ConformerEncoder/1/real_time"],
                 lambda: ort(models, 1, 1, node_path, ["ConformerEncoder"])["ConformerEncoder"]]
        if oursFirst:
            (ms, _, _, record), their = sides[0](), sides[1]()
        else:
            their = sides[1]()
            ms, _, _, record = sides[0]()
        return (record["run_peak_MB"], their["runPeakMB"], record["run_kept_MB"], their["runGrowthMB"], ms, their["medianMs"],
                compare(models, "ConformerEncoder", manifests[frames]))

    # A warm-up round first (not counted); then each round takes every length once, the
    # side that goes first alternating from one to the next and from round to round.
    for position, frames in enumerate(lengths["lengths"]):
        both(frames, position % 2 == 0)
    print("warm-up round done (not counted): load average %.2f %.2f %.2f" % os.getloadavg())
    runs = {frames: [] for frames in lengths["lengths"]}
    for index in range(rounds):
        for position, frames in enumerate(lengths["lengths"]):
            r = both(frames, (index + position) % 2 == 0)
            runs[frames].append(r)
            print("round %d %5d frames: peak ours %.1f MB, ONNX Runtime %.1f MB; ours %.0f ms, ONNX Runtime %.0f ms, ratio (theirs / ours)"
                  " %.2f%s" % (index + 1, frames, r[0], r[1], r[4], r[5], r[5] / r[4], "" if (index + position) % 2 == 0 else " (ONNX Runtime first)"))
    for frames in lengths["lengths"]:
        models = folders[frames]
        bare = ort(models, 1, 1, node_path, ["ConformerEncoder"], ["--no-arena"])["ConformerEncoder"]["runPeakMB"]
        figures = [median([r[i] for r in runs[frames]]) for i in range(6)]
        peaks.append((frames, figures[0], figures[1], bare))
        difference, tolerance = max(r[6] for r in runs[frames]), TOLERANCES["ConformerEncoder"]
        if not difference <= tolerance:
            mismatched.append("%d frames (%.2e)" % (frames, difference))
        speeds = [r[5] / r[4] for r in runs[frames]]
        runs_ = runs[frames]
        print("%5d frames (%5d mel frames): peak ours %7.1f MB (%.1f-%.1f), ONNX Runtime %7.1f MB (%.1f-%.1f), without its arena %7.1f MB;"
              " kept ours %7.1f MB, ONNX Runtime %7.1f MB; ours %.0f ms, ONNX Runtime %.0f ms, throughput ratio %.2f (rounds %.2f-%.2f);"
              " outputs differ by %.2e relative (tolerance %.0e%s)"
              % (frames, 8 * frames, figures[0], min(r[0] for r in runs_), max(r[0] for r in runs_), figures[1], min(r[1] for r in runs_),
                 max(r[1] for r in runs_), bare, figures[2], figures[3], figures[4], figures[5], median(speeds), min(speeds), max(speeds),
                 difference, tolerance, "" if difference <= tolerance else ", EXCEEDED"))
    # Between each two lengths and from the shortest to the longest, in MB per 1000
    # subsampled frames (80 s of audio).
    spans = list(zip(peaks, peaks[1:])) + ([(peaks[0], peaks[-1])] if len(peaks) > 2 else [])
    ratio = lambda a, b: a / b if b > 0 else float("inf")
    for (a, oursA, theirsA, bareA), (b, oursB, theirsB, bareB) in spans:
        per = 1000.0 / (b - a)
        growth, theirGrowth, bareGrowth = (oursB - oursA) * per, (theirsB - theirsA) * per, (bareB - bareA) * per
        print("%5d -> %5d frames: the peak grows %.1f MB per 1000 frames, ONNX Runtime's %.1f MB, without its arena %.1f MB;"
              " ratio (ours / ONNX Runtime) %.2f%s, without its arena %.2f"
              % (a, b, growth, theirGrowth, bareGrowth, ratio(growth, theirGrowth),
                 targets("<= 1.0", ratio(growth, theirGrowth) <= 1.0, "the peak from %d to %d frames grows faster than ONNX Runtime's" % (a, b)),
                 ratio(growth, bareGrowth)))
    targets.finish(["the encoder at %s" % m for m in mismatched])

if __name__ == "__main__":
    main()
