#!/usr/bin/python3
"""Writes fixtures/supertonic_latent_lengths.inc: latent frame counts of Supertonic-3's
sampler, ceil(int(float32(d) * float32(rate)) / (chunk * compress)), computed in float32."""
import numpy as np

cases = [(1.0, 44100, 512, 6), (0.5, 44100, 512, 6), (0.05, 44100, 512, 6), (2.75, 44100, 512, 6),
         (11.9, 44100, 512, 6), (35.6, 44100, 512, 6), (1.0, 24000, 512, 6), (3.3, 22050, 256, 4),
         (0.0697, 44100, 512, 6), (0.0, 44100, 512, 6)]
lines = ["struct LatentLengthCase { float duration; int sampleRate; int baseChunk; int compress; int length; };",
         "const LatentLengthCase kLatentLengths[] = {"]
for d, rate, chunk, comp in cases:
    samples = int(np.float32(d) * np.float32(rate))
    frame = chunk * comp
    length = 0 if samples == 0 else -(-samples // frame)
    lines.append(f"    {{{np.float32(d)!r}f, {rate}, {chunk}, {comp}, {length}}},")
lines.append("};")
open(__file__.rsplit("/", 2)[0] + "/fixtures/supertonic_latent_lengths.inc", "w").write("\n".join(lines) + "\n")
