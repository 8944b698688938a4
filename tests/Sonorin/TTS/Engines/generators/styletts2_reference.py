#!/usr/bin/python3
"""Writes fixtures/styletts2_reference.inc: the reference values of StyleTTS2's arithmetic,
computed independently with numpy (double precision where the engine may use single):
the normalised log-mel of a 1 s chirp at 24 kHz (n_fft 2048, periodic Hann of 1200 centred,
hop 300, reflect padding, unscaled power spectrum, 80 HTK filters built at 16 kHz), the
Karras sigmas, the SplitMix64/Box-Muller noise of two seeds, and an alignment example."""
import numpy as np

out = []

def floats(name, values):
    out.append(f"const std::vector<float> {name} = {{")
    def lit(v):
        t = f"{float(v):.9g}"
        return (t if any(ch in t for ch in ".en") else t + ".0") + "f"
    vals = [lit(v) for v in values]
    for i in range(0, len(vals), 8):
        out.append("    " + ", ".join(vals[i:i + 8]) + ",")
    out.append("};")

def doubles(name, values):
    out.append(f"const std::vector<double> {name} = {{" + ", ".join(f"{float(v):.17g}" for v in values) + "};")

# The chirp, as the test makes it: 0.5 sin(2π(100 t + (8000 − 100) t² / 2)), t = i / 24000.
sr, n = 24000, 24000
t = np.arange(n, dtype=np.float64) / sr
audio = (0.5 * np.sin(2 * np.pi * (100 * t + (8000 - 100) * t * t / 2))).astype(np.float32).astype(np.float64)

n_fft, win, hop, n_mels, fsr = 2048, 1200, 300, 80, 16000
i = np.arange(win, dtype=np.float32)
hann = (np.float32(0.5) * (np.float32(1) - np.cos(i * np.float32(6.283185) / np.float32(win)))).astype(np.float64)
window = np.zeros(n_fft)
off = (n_fft - win) // 2
window[off:off + win] = hann

# The filterbank is built in single precision, as the engine builds it.
f32 = np.float32
bins = n_fft // 2 + 1
freqs = np.arange(bins, dtype=f32) * f32(f32(fsr) / f32(n_fft))
def mel(f): return f32(2595) * np.log10(f32(1) + f32(f) / f32(700))
m_min, m_max = mel(f32(0)), mel(f32(fsr / 2))
mels = np.array([m_min + (m_max - m_min) * f32(i) / f32(n_mels + 1) for i in range(n_mels + 2)], dtype=f32)
hz = f32(700) * (np.power(f32(10), mels / f32(2595)) - f32(1))
bank = np.zeros((n_mels, bins), dtype=f32)
for b in range(n_mels):
    l, c, r = hz[b], hz[b + 1], hz[b + 2]
    rise = np.where(c - l > 0, (freqs - l) / (c - l), 0)
    fall = np.where(r - c > 0, (r - freqs) / (r - c), 0)
    w = np.where(freqs <= c, rise, fall)
    w[(freqs < l) | (freqs > r)] = 0
    bank[b] = np.maximum(w, 0)
bank = bank.astype(np.float64)

pad = n_fft // 2
x = np.pad(audio, pad, mode="reflect")
frames = (len(x) - n_fft) // hop + 1
power = np.stack([np.abs(np.fft.rfft(x[k * hop:k * hop + n_fft] * window)) ** 2 for k in range(frames)], axis=1)
logmel = (np.log(1e-5 + bank @ power) + 4.0) / 4.0
out.append(f"constexpr int kChirpFrames = {frames};")
floats("kChirpMel", logmel.reshape(-1))

# Karras sigmas for 5 steps.
steps, smin, smax, rho = 5, 0.0001, 3.0, 9.0
ramp = np.arange(steps) / (steps - 1)
sig = (smax ** (1 / rho) + ramp * (smin ** (1 / rho) - smax ** (1 / rho))) ** rho
doubles("kKarrasSigmas", list(sig) + [0.0])

# SplitMix64 + Box-Muller.
M = (1 << 64) - 1
def noise(seed, count):
    state = seed or 0xDEADBEEFCAFEBABE
    vals = []
    def step():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & M
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        z = z ^ (z >> 31)
        return (z >> 11) * 2.0 ** -53
    for _ in range(count):
        u1, u2 = step(), step()
        u1 = u1 or 2.2250738585072014e-308
        u2 = u2 or 2.2250738585072014e-308
        vals.append(np.float32(np.sqrt(-2 * np.log(u1)) * np.cos(2 * np.pi * u2)))
    return vals
floats("kNoiseSeed0", noise(0, 16))
floats("kNoiseSeedOther", noise(0x0123456789ABCDEF, 16))

# Alignment: features [2 × 3] by durations [2, 1, 3], then the one-frame shift.
durs = [2, 1, 3]
total = sum(durs)
align = np.zeros((3, total))
s = 0
for r, d in enumerate(durs):
    align[r, s:s + d] = 1
    s += d
feat = np.array([[1.5, -2.0, 4.0], [0.25, 8.0, -1.0]])
prod = feat @ align
shifted = np.concatenate([prod[:, :1], prod[:, :-1]], axis=1)
floats("kAlignmentMatrix", align.reshape(-1))
floats("kAlignedFeatures", prod.reshape(-1))
floats("kShiftedFeatures", shifted.reshape(-1))

open(__file__.rsplit("/", 2)[0] + "/fixtures/styletts2_reference.inc", "w").write("\n".join(out) + "\n")
