// Times the reference library on one thread, without loading in the timed parts, and
// prints one JSON object: for each file set, corpus encodings per second (batch call),
// and for the Whisper-style and Llama sets the 100 KB one-word line (bytes per second)
// and the load time of tokenizer.json (seconds). Usage: node bench.mjs [generated folder]
process.env.TOKENIZERS_PARALLELISM = 'false';
process.env.RAYON_NUM_THREADS = '1';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const tk = require('tokenizers');
const here = path.dirname(new URL(import.meta.url).pathname);
const root = process.argv[2] ?? path.join(here, 'generated');
const corpus = fs.readFileSync(path.join(here, 'corpus.jsonl'), 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
const corpusBytes = corpus.reduce((n, l) => n + Buffer.byteLength(l), 0);

function seconds(start) { return Number(process.hrtime.bigint() - start) / 1e9; }

async function best(times, fn) {
  let min = Infinity;
  for (let i = 0; i < times; i++) {
    const t = process.hrtime.bigint();
    await fn();
    min = Math.min(min, seconds(t));
  }
  return min;
}

const result = { corpusBytes };
for (const set of ['whisper', 'llama2', 'gpt35turbo', 'bert', 'unigram']) {
  const folder = path.join(root, set);
  const file = fs.existsSync(path.join(folder, 'oracle-tokenizer.json')) ? 'oracle-tokenizer.json' : 'tokenizer.json';
  const tokenizer = tk.Tokenizer.fromFile(path.join(folder, file));
  const s = await best(5, () => tokenizer.encodeBatch(corpus, { addSpecialTokens: true }));
  result[set] = { corpusBytesPerSecond: corpusBytes / s };
  if (set === 'whisper' || set === 'llama2') {
    const line = 'abcdefghijklmnopqrstuvwxyz'.repeat(4000).slice(0, 100000);
    const l = await best(3, () => tokenizer.encode(line, null, { addSpecialTokens: false }));
    result[set].longLineBytesPerSecond = line.length / l;
    result[set].loadSeconds = await best(3, () => tk.Tokenizer.fromFile(path.join(folder, file)));
  }
}
console.log(JSON.stringify(result));
