// Writes generated/<set>/ for every tokenizer file set: the files themselves and
// expected.jsonl, one line per corpus line with the reference library's ids (with and
// without special tokens) and its decodings of those ids (keeping and skipping special
// tokens). Usage: node generate.mjs [output folder]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fixtures } from './fixtures.mjs';

const require = createRequire(import.meta.url);
const tk = require('tokenizers');
const here = path.dirname(new URL(import.meta.url).pathname);
const outRoot = process.argv[2] ?? path.join(here, 'generated');
const corpus = fs.readFileSync(path.join(here, 'corpus.jsonl'), 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));

for (const [name, build] of Object.entries(fixtures)) {
  const out = path.join(outRoot, name);
  build(out);
  const oracleFile = fs.existsSync(path.join(out, 'oracle-tokenizer.json')) ? 'oracle-tokenizer.json' : 'tokenizer.json';
  const tokenizer = tk.Tokenizer.fromFile(path.join(out, oracleFile));
  const lines = [];
  for (const text of corpus) {
    const withSpecial = await tokenizer.encode(text, null, { addSpecialTokens: true });
    const without = await tokenizer.encode(text, null, { addSpecialTokens: false });
    const ids = withSpecial.getIds();
    lines.push(JSON.stringify({
      ids,
      idsNoSpecial: without.getIds(),
      decoded: await tokenizer.decode(ids, false),
      decodedSkip: await tokenizer.decode(ids, true),
    }));
  }
  fs.writeFileSync(path.join(out, 'expected.jsonl'), lines.join('\n') + '\n');
  console.error(`${name}: ${corpus.length} lines`);
}
