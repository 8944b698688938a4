#!/usr/bin/env python3
"""The decoding step's own work in numpy (float32), the baseline of TessaroBench's
DecodingStep: suppression writes, the timestamp rule's log-softmax check, greedy
sampling with the picked token's log-probability, and the key/value cache column
writes, for V = 51864, E = 512, S = 224. Prints {"step_seconds": ...}."""
import json
import time

import numpy as np

V, E, S = 51864, 512, 224
T, EOT, NO_TS = 50363, 50256, 50362


def main():
    rng = np.random.default_rng(1)
    base = rng.normal(0, 3, V).astype(np.float32)
    suppress = np.array([1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93],
                        dtype=np.int64)
    key = np.zeros((1, E, 1, S), dtype=np.float16)
    value = np.zeros((1, E, 1, S), dtype=np.float16)
    key_slice = rng.normal(0, 1, (1, E, 1, 1)).astype(np.float16)
    value_slice = rng.normal(0, 1, (1, E, 1, 1)).astype(np.float16)
    mask = np.full((1, S), -10000, dtype=np.float16)
    update = np.zeros((1, S), dtype=np.int32)

    def step(position):
        logits = base.copy()
        logits[suppress] = -np.inf
        logits[NO_TS] = -np.inf
        # the timestamp rule's check
        m = logits.max()
        logprobs = logits - (m + np.log(np.exp(logits - m).sum()))
        ts = logprobs[T:]
        tm = ts.max()
        mass = tm + np.log(np.exp(ts - tm).sum())
        if mass > logprobs[:T].max():
            logits[:T] = -np.inf
        # greedy sampling
        token = int(np.argmax(logits))
        m = logits.max()
        logprob = float(logits[token] - (m + np.log(np.exp(logits - m).sum())))
        # cache columns and masks
        key[:, :, :, position] = key_slice[:, :, :, 0]
        value[:, :, :, position] = value_slice[:, :, :, 0]
        mask[0, position + 1] = 0
        update[0, position] = 0
        update[0, position + 1] = 1
        return token, logprob

    for i in range(20):
        step(i % (S - 1))
    rounds = 300
    start = time.perf_counter()
    for i in range(rounds):
        step(i % (S - 1))
    elapsed = (time.perf_counter() - start) / rounds
    print(json.dumps({"step_seconds": elapsed}))


if __name__ == "__main__":
    main()
