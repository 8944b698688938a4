#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, every library instrumented for coverage) and runs each for a
# bounded time:
#   mil, blob, package   the model runtime: "model.mil", "weight.bin", a package's model
#   ssml, spm, jieba, pinyin, lexicon   the synthesis front end's readers
#   pockettts            the PocketTTS voice files
#   audio                audio files (WAV, FLAC, Ogg, MP3) through the audio layer
#   arpa                 vocabulary boosting: the ARPA language model, custom vocabularies, CTC files
#   hidpp                HID++ reports
#   settings             the settings file
#   tokenizer            tokenizer.json, tokenizer_config.json and config.json
#   hub                  the hub's file listing and file metadata
# FUZZ_SECONDS (default 60) per target, FUZZ_TARGETS to choose some, FUZZ_PARALLEL targets
# at once (default 2). Corpora grow under build/fuzz/corpus/<target> from the seeds in
# fuzz/seeds/<target>; an input that makes a target fail is kept under
# build/fuzz/artifacts/<target> and fails the run (its fix then keeps the input as a seed,
# which the normal build's replay test fuzz_<target> runs from then on).
# Not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-60}
all="mil blob package ssml spm jieba pinyin lexicon pockettts audio arpa hidpp settings tokenizer hub"
targets=${FUZZ_TARGETS:-$all}
parallel=${FUZZ_PARALLEL:-2}
bash "$root/scripts/deps.sh"
command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (make deps installs it)" >&2; exit 1; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVX_SANITIZE=ON -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
build_targets=()
for target in $targets; do build_targets+=("fuzz_$target"); done
cmake --build "$out/build" -j "$(nproc)" --target "${build_targets[@]}"

run_one() {
  local target=$1
  local bin="$out/build/fuzz/fuzz_$target"
  local corpus="$out/corpus/$target"
  local artifacts="$out/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  [ -d "$root/fuzz/seeds/$target" ] && seeds=("$root/fuzz/seeds/$target")
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  # A target whose readers have bounds past 64 KiB (a listing's item count) names the
  # longest input it needs in fuzz/<target>.max_len, so that its seeds reach them whole.
  local max_len=65536
  [ -f "$root/fuzz/$target.max_len" ] && max_len=$(tr -dc 0-9 <"$root/fuzz/$target.max_len")
  if ! (cd "$out" && "$bin" "$corpus" "${seeds[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$artifacts" \
        -print_final_stats=1 >"$out/$target.log" 2>&1); then
    echo "fuzz: $target found a failing input; see $out/$target.log and $artifacts" >&2
    tail -n 40 "$out/$target.log" >&2
    return 1
  fi
  # Executions and coverage of the run.
  local runs cov ft
  runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$out/$target.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -ao 'cov: [0-9]*' "$out/$target.log" | tail -1 | grep -o '[0-9]*' || echo "?")
  ft=$(grep -ao 'ft: [0-9]*' "$out/$target.log" | tail -1 | grep -o '[0-9]*' || echo "?")
  echo "fuzz: $target clean after ${seconds}s: $runs executions, coverage $cov edges, $ft features"
}

status=0
pids=()
names=()
for target in $targets; do
  echo "fuzz: $target for ${seconds}s"
  run_one "$target" &
  pids+=($!)
  names+=("$target")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
