// Makes the CTC tokenizer fixture once and the reference ids the tests compare with
// (both committed; the tests never run node):
//   tokenizer.json  a small byte-pair model (about 300 pieces) learnt here from the
//                   Debian licence texts and the names below, saved with the fixed
//                   normalisation of the CTC tokenizer (Lowercase, NFKC, " " -> "▁",
//                   Prepend "▁") and no pre-tokenizer;
//   expected.jsonl  {"text", "ids"} per line: the reference library's encoding of each
//                   text with that file.
// Run: npm ci && node generate.mjs
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const tk = require('tokenizers');
const here = path.dirname(new URL(import.meta.url).pathname);
const BOUNDARY = '\u2581';
const TARGET_PIECES = 300;

const licences = '/usr/share/common-licenses';
const licenceLines = ['GPL-3', 'Apache-2.0', 'MPL-2.0']
  .map((n) => fs.readFileSync(path.join(licences, n), 'utf8'))
  .join('\n').split('\n').map((l) => l.trim()).filter((l) => l.length > 0);

const names = ['John Smith', 'Jon Smith', 'Kubernetes', 'Voxelle', 'Sonorin', 'Tarnwick', 'OpenAI',
  'McDonald', 'rock\'n\'roll', 'x-ray', 'New York', 'Zoë Brontë', 'café crème', 'naïve résumé'];

const normalize = (text) => BOUNDARY + text.toLowerCase().normalize('NFKC').replaceAll(' ', BOUNDARY);

// Byte-pair learning over whole lines (no pre-tokenisation, so merges may span "▁").
function learn(lines) {
  const seqs = lines.map((l) => Array.from(normalize(l)));
  const alphabet = [...new Set(seqs.flat())].sort();
  const merges = [];
  const pieces = new Set(alphabet);
  while (1 + pieces.size < TARGET_PIECES) {
    const counts = new Map();
    for (const s of seqs) for (let i = 0; i + 1 < s.length; i++) {
      const k = s[i] + '\u0000' + s[i + 1];
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    let best = null; let bestCount = 1;
    for (const [k, c] of counts) if (c > bestCount || (c === bestCount && best !== null && k < best)) { best = k; bestCount = c; }
    if (best === null) break;
    const [a, b] = best.split('\u0000');
    merges.push([a, b]);
    pieces.add(a + b);
    for (const s of seqs) {
      for (let i = 0; i + 1 < s.length; i++) if (s[i] === a && s[i + 1] === b) s.splice(i, 2, a + b);
    }
  }
  return { alphabet, merges };
}

const { alphabet, merges } = learn([...licenceLines.slice(0, 600), ...names, ...names]);
const vocab = { '<unk>': 0 };
for (const c of alphabet) if (!(c in vocab)) vocab[c] = Object.keys(vocab).length;
for (const [a, b] of merges) if (!((a + b) in vocab)) vocab[a + b] = Object.keys(vocab).length;

const file = {
  version: '1.0',
  truncation: null,
  padding: null,
  added_tokens: [{ id: 0, content: '<unk>', single_word: false, lstrip: false, rstrip: false, normalized: false, special: true }],
  normalizer: { type: 'Sequence', normalizers: [
    { type: 'Lowercase' }, { type: 'NFKC' },
    { type: 'Replace', pattern: { String: ' ' }, content: BOUNDARY },
    { type: 'Prepend', prepend: BOUNDARY }] },
  pre_tokenizer: null,
  post_processor: null,
  decoder: null,
  model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
    fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map(([a, b]) => `${a} ${b}`) },
};
fs.writeFileSync(path.join(here, 'tokenizer.json'), JSON.stringify(file, null, 1) + '\n');

// Texts: licence lines not learnt from, the names in several spellings, compatibility
// forms, characters the model lacks. Only texts whose characters are single code points
// after normalisation (the reference splits code points, the CTC tokenizer characters).
const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
const sameSplit = (t) => [...segmenter.segment(normalize(t))].length === Array.from(normalize(t)).length;
const crafted = [
  'Hello World', 'hello world', 'HELLO WORLD', '\uFF21\uFF22', 'ab', 'aaa', 'a', 'john smith', 'JOHN SMITH',
  'Jon Smith,', 'jon  smith', ' leading space', 'trailing space ', 'tab\tinside', 'Kubernetes cluster',
  'kubernetes', 'cooper nettys', 'Voxelle dictation', 'voxel', 'Sonorin toolkit', 'Tarnwick models', 'openai',
  'open ai', 'McDonald\'s', 'rock\'n\'roll', 'x-ray vision', 'New York City', 'new york', 'Zoë', 'Zoe', 'Brontë',
  'café', 'cafe', 'crème brûlée', 'naïve', 'résumé', 'Straße', 'ﬁne ﬂour', '①②③', 'Ⅻ', '½ cup', 'km²',
  '12345', 'version 2.0', 'e-mail: someone@example.org', 'C++ and C#', '(parentheses) [brackets] {braces}',
  '"quoted"', '\u201ccurly quotes\u201d', 'em\u2014dash', 'ellipsis\u2026', '\u00a0no-break space', '日本語',
  'Ελληνικά', 'русский текст', '\u{1F600} smile', 'mixed CASE Words', 'the the the', 'a b c d e f g',
];
const licencePool = licenceLines.slice(600).filter((l) => l.length >= 8 && l.length <= 90);
const texts = [...crafted];
for (let i = 0; texts.length < 200 && i < licencePool.length; i += 3) texts.push(licencePool[i]);

const tokenizer = tk.Tokenizer.fromFile(path.join(here, 'tokenizer.json'));
const out = [];
for (const text of texts.filter((t) => t.length > 0 && sameSplit(t))) {
  const encoding = await tokenizer.encode(text, null, { addSpecialTokens: false });
  out.push(JSON.stringify({ text, ids: encoding.getIds() }));
}
fs.writeFileSync(path.join(here, 'expected.jsonl'), out.join('\n') + '\n');
console.error(`${Object.keys(vocab).length} pieces, ${merges.length} merges, ${out.length} texts`);
