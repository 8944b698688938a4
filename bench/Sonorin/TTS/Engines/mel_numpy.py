#!/usr/bin/python3
"""The StyleTTS2 reference mel of 10 s of audio at 24 kHz with numpy, the same steps as the
engine (reflect padding, centred periodic Hann of 1200 in 2048, unscaled rfft power, 80 HTK
filters at 16 kHz, log with 1e-5, (x + 4) / 4). Prints the best seconds per run of five."""
import time
import numpy as np

sr, n_fft, win, hop, n_mels, fsr = 24000, 2048, 1200, 300, 80, 16000
audio = np.random.default_rng(7).standard_normal(10 * sr).astype(np.float32) * 0.1

def bank():
    f32 = np.float32
    freqs = np.arange(n_fft // 2 + 1, dtype=f32) * f32(fsr / n_fft)
    mel = lambda f: f32(2595) * np.log10(f32(1) + f32(f) / f32(700))
    pts = np.linspace(mel(0.0), mel(fsr / 2), n_mels + 2).astype(f32)
    hz = f32(700) * (np.power(f32(10), pts / f32(2595)) - f32(1))
    out = np.zeros((n_mels, len(freqs)))
    for b in range(n_mels):
        l, c, r = hz[b], hz[b + 1], hz[b + 2]
        rise = (freqs - l) / (c - l) if c > l else np.zeros_like(freqs)
        fall = (r - freqs) / (r - c) if r > c else np.zeros_like(freqs)
        w = np.where(freqs <= c, rise, fall)
        w[(freqs < l) | (freqs > r)] = 0
        out[b] = np.maximum(w, 0)
    return out

def logmel(x, fb, window):
    p = np.pad(x.astype(np.float64), n_fft // 2, mode="reflect")
    frames = (len(p) - n_fft) // hop + 1
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    power = np.abs(np.fft.rfft(p[idx] * window, axis=1)) ** 2
    return (np.log(1e-5 + fb @ power.T) + 4.0) / 4.0

i = np.arange(win, dtype=np.float32)
window = np.zeros(n_fft)
window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = 0.5 * (1 - np.cos(i * np.float32(6.283185) / np.float32(win)))
best = None
for _ in range(5):
    t0 = time.perf_counter()
    fb = bank()
    logmel(audio, fb, window)
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print(best)
