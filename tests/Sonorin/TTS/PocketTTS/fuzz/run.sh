#!/usr/bin/env bash
# Fuzzes the PocketTTS voice readers (safetensors key/value-cache voices and cloned-voice
# files) with libFuzzer and Debian's clang: the readers are compiled instrumented, the
# rest of the toolkit comes from the release build (build/release). FUZZ_SECONDS
# (default 600). The corpus grows under build/fuzz/corpus/pockettts_voice from seeds
# written here; an input that fails the target is kept under build/fuzz/artifacts.
# `make fuzz-pockettts`; not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../.." && pwd)
rel="$root/build/release"
out="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-600}
VX_DEPS_FUZZ=1 bash "$root/scripts/deps.sh"
command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing" >&2; exit 1; }
if [ ! -e "$rel/build.ninja" ]; then
  cmake -S "$root" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF -DVX_BUILD_TESTS=OFF \
    -DVX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$rel" -j4 --target sonorin_tts_pockettts >/dev/null

mkdir -p "$out/pockettts" "$out/corpus/pockettts_voice" "$out/artifacts/pockettts_voice"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I "$root")
libs=("$rel"/Sonorin/TTS/PocketTTS/libsonorin_tts_pockettts.a "$rel"/Sonorin/TTS/Frontend/libsonorin_tts_frontend.a
      "$rel"/Sonorin/Shared/libsonorin_shared.a "$rel"/Platform/Audio/libplatform_audio.a
      "$rel"/Platform/Net/libplatform_net.a "$rel"/Platform/ML/libplatform_ml.a
      "$rel"/Platform/ML/MLProgram/libplatform_ml_program.a "$rel"/Platform/ML/Float16/libplatform_float16.a
      "$rel"/Platform/ML/MLProgram/libplatform_ml_program_proto.a "$rel"/Platform/Defaults/libplatform_defaults.a
      "$rel"/Platform/Log/libplatform_log.a "$rel"/Platform/Core/libplatform_core.a
      -lsndfile -lsoxr -lcurl -licui18n -licuuc -licudata -lprotobuf-lite -lfftw3f -lpthread -ldl)
[ -e /usr/include/oneapi/dnnl/dnnl.hpp ] && libs+=(-ldnnl -lgomp)
src="$root/Sonorin/TTS/PocketTTS"
clang++ "${flags[@]}" "$root/tests/Sonorin/TTS/PocketTTS/fuzz/PocketTtsVoiceFuzzer.cpp" \
  "$src/PocketTtsConstantsLoader.cpp" "$src/PocketTtsVoiceCloner.cpp" "${libs[@]}" -o "$out/pockettts/voice_fuzzer"

# Seeds: a small valid voice, a cloned-voice file, and a few broken headers.
seeds="$out/corpus/pockettts_voice"
python3 - "$seeds" <<'PY'
import json, struct, sys, os
d = sys.argv[1]
def st(tensors):
    header, data = {}, b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    h = json.dumps(header).encode()
    return struct.pack("<Q", len(h)) + h + data
layer = lambda l, s: [("transformer.layers.%d.self_attn/cache" % l, "F32", [2, 1, s, 16, 64], b"\0" * (s * 2048 * 4)),
                      ("transformer.layers.%d.self_attn/offset" % l, "I64", [1], struct.pack("<q", s))]
open(os.path.join(d, "voice"), "wb").write(st(layer(0, 1) + layer(1, 1)))
open(os.path.join(d, "cloned"), "wb").write(b"\0" * 4096)
open(os.path.join(d, "header"), "wb").write(struct.pack("<Q", 2) + b"{}")
open(os.path.join(d, "offsets"), "wb").write(st([("t", "F32", [1], b"abcd")]))
PY
"$out/pockettts/voice_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -artifact_prefix="$out/artifacts/pockettts_voice/" "$seeds"
