// Times ONNX Runtime on the benchmark models written by make_models.py, with the same
// inputs and thread count as the runtime's benchmark, and keeps its outputs for the
// comparison.
//
//   node ort_bench.js [--no-arena] MODELS_FOLDER THREADS ITERATIONS [MODEL...]
//
// --no-arena turns ONNX Runtime's CPU memory arena off: a run's memory then comes from the
// allocator and goes back to it, so that the resident set shows what the run needs.
//
// Prints one JSON object: {"<model>": {"threads": n, "medianMs": x, "minMs": y, "cpuMedianMs": z,
// "runPeakMB": p, "runGrowthMB": g}, ...} (medianMs: the median of the timed runs, after
// three that warm up; cpuMedianMs: the median of a run's processor time, the whole
// process's, all threads; runPeakMB: the peak of the resident set over all the runs, the
// first one included, above the loaded session with its inputs; runGrowthMB: how much the
// resident set grew from there to the end of the runs);
// writes MODELS_FOLDER/<model>.ort/<output>.bin (float32, little-endian).
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');  // from NODE_PATH (ratios.py installs it outside the sources)

// The resident set (VmRSS) or its peak since resetPeak() (VmHWM) of this process, in MB.
function statusMB(key) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
  return Number(line.slice(key.length + 1).trim().split(/\s+/)[0]) / 1024;
}
function resetPeak() { fs.writeFileSync('/proc/self/clear_refs', '5'); }

// The middle value, or the mean of the two middle ones for an even count (as the runtime's
// benchmark takes it).
function median(values) {
  const sorted = [...values].sort((a, b) => a - b), middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
}

async function main() {
  const args = process.argv.slice(2);
  const arena = !args.includes('--no-arena');
  const [folder, threadsText, iterationsText, ...only] = args.filter((a) => a !== '--no-arena');
  const threads = Number(threadsText), iterations = Number(iterationsText);
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'manifest.json'), 'utf8'));
  const result = {};
  for (const [name, model] of Object.entries(manifest)) {
    if (only.length && !only.includes(name)) continue;
    const session = await ort.InferenceSession.create(path.join(folder, name + '.onnx'), {
      intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all', logSeverityLevel: 3,
      enableCpuMemArena: arena,
    });
    const feeds = {};
    for (const input of model.inputs) {
      const bytes = fs.readFileSync(path.join(folder, name + '.inputs', input.name + '.bin'));
      const data = input.type === 'int32'
        ? new Int32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4)
        : new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
      feeds[input.name] = new ort.Tensor(input.type, data.slice(), input.shape);
    }
    // The peak over every run, the first one included: that is when a run's working memory
    // is first taken. The garbage of loading (the files read) goes first when node runs with
    // --expose-gc (ratios.py runs it so), or the runs would take its pages without showing.
    if (global.gc) global.gc();
    const loaded = statusMB('VmRSS');
    resetPeak();
    let outputs = await session.run(feeds);
    for (let i = 0; i < 2; ++i) outputs = await session.run(feeds);
    const times = [], cpu = [];
    for (let i = 0; i < iterations; ++i) {
      const start = process.hrtime.bigint();
      const used = process.cpuUsage();
      outputs = await session.run(feeds);
      const spent = process.cpuUsage(used);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
      cpu.push((spent.user + spent.system) / 1e3);
    }
    const runPeakMB = statusMB('VmHWM') - loaded, runGrowthMB = statusMB('VmRSS') - loaded;
    result[name] = { threads, medianMs: median(times), minMs: Math.min(...times), cpuMedianMs: median(cpu), runPeakMB, runGrowthMB };
    const out = path.join(folder, name + '.ort');
    fs.mkdirSync(out, { recursive: true });
    for (const [key, tensor] of Object.entries(outputs)) fs.writeFileSync(path.join(out, key + '.bin'), Buffer.from(new Float32Array(tensor.data).buffer));
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => { console.error(e); process.exit(1); });
