// Trains the T5-shaped unigram file set once on Debian's licence texts with the reference
// library's own trainer and writes it to unigram/ (committed). Two copies: ours with the
// "Precompiled" normalizer, the reference's with Sequence[Nmt, NFKC] (the same fixed rules).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const tk = require('tokenizers');
const here = path.dirname(new URL(import.meta.url).pathname);
const licences = '/usr/share/common-licenses';
const files = fs.readdirSync(licences).sort().map((n) => path.join(licences, n))
  .filter((p) => fs.lstatSync(p).isFile());

const tokenizer = new tk.Tokenizer(tk.Unigram.empty());
tokenizer.setNormalizer(tk.sequenceNormalizer([tk.nmt(), tk.nfkcNormalizer()]));
tokenizer.setPreTokenizer(tk.sequencePreTokenizer([tk.whitespaceSplitPreTokenizer(), tk.metaspacePreTokenizer('\u2581', 'always')]));
tokenizer.train(files);
const tmp = path.join(os.tmpdir(), `unigram-${process.pid}.json`);
tokenizer.save(tmp);
const trained = JSON.parse(fs.readFileSync(tmp, 'utf8'));
fs.unlinkSync(tmp);

const specials = ['<pad>', '</s>', '<unk>'];
const pieces = trained.model.vocab.filter(([p]) => !specials.includes(p));
const vocab = [['<pad>', 0.0], ['</s>', 0.0], ['<unk>', 0.0], ...pieces];
const added = specials.map((content, id) => ({ id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true }));
const metaspace = { type: 'Metaspace', replacement: '\u2581', add_prefix_space: true, prepend_scheme: 'always', split: true };
const base = {
  version: '1.0', truncation: null, padding: null, added_tokens: added,
  pre_tokenizer: { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, metaspace] },
  post_processor: {
    type: 'TemplateProcessing',
    single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
    pair: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } },
      { Sequence: { id: 'B', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
    special_tokens: { '</s>': { id: '</s>', ids: [1], tokens: ['</s>'] } },
  },
  decoder: metaspace,
  model: { type: 'Unigram', unk_id: 2, vocab, byte_fallback: false },
};
const out = path.join(here, 'unigram');
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'tokenizer.json'),
  JSON.stringify({ ...base, normalizer: { type: 'Precompiled', precompiled_charsmap: null } }));
fs.writeFileSync(path.join(out, 'oracle-tokenizer.json'),
  JSON.stringify({ ...base, normalizer: { type: 'Sequence', normalizers: [{ type: 'Nmt' }, { type: 'NFKC' }] } }));
fs.writeFileSync(path.join(out, 'tokenizer_config.json'),
  JSON.stringify({ tokenizer_class: 'T5Tokenizer', eos_token: '</s>', unk_token: '<unk>', pad_token: '<pad>' }));
console.error(`unigram: ${vocab.length} pieces`);
