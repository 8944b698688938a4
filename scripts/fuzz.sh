#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded time:
#   mil      the "model.mil" parser (and the loader behind it)
#   blob     the "weight.bin" blob reader
#   package  a package's serialized model
#   ssml     SSML processing of the synthesis front end
#   spm      the SentencePiece "tokenizer.model" reader and encoder
#   jieba    the jieba HMM tables' reader and segmentation
#   pinyin   the pinyin dictionary's readers and the pinyin normaliser
#   lexicon  the Mandarin custom-lexicon parser
# FUZZ_SECONDS (default 60) per target, FUZZ_TARGETS to choose some. Corpora grow under
# build/fuzz/corpus/<target> from the seeds in fuzz/seeds/<target>; an input that makes a
# target fail is kept under build/fuzz/artifacts/<target> and fails the run (its fix then
# keeps the input as a case of the target's tests: tests/Platform/ML/MLProgram/RobustnessTests.cpp
# or tests/Sonorin/TTS/Frontend).
# Not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"mil blob package ssml spm jieba pinyin lexicon"}
jobs=${FUZZ_JOBS:-2}
VX_DEPS_FUZZ=1 bash "$root/scripts/deps.sh"
for tool in clang++ protoc; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (make deps installs it)" >&2; exit 1; }
done
mkdir -p "$out/gen" "$out/obj"
# The interpreter is built only when a model-runtime target is asked for.
needs_runtime=0
for target in $targets; do
  case $target in mil|blob|package) needs_runtime=1 ;; esac
done
[ "$needs_runtime" = 1 ] && protoc --cpp_out="$out/gen" -I "$root" "$root/Platform/ML/MLProgram/CoreMLModel.proto"

# (OpenMP from GCC's runtime, the one oneDNN is built with.)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fopenmp=libgomp -I "$root" -I "$out/gen")
libs=(-lprotobuf-lite -pthread)
[ -e /usr/include/oneapi/dnnl/dnnl.hpp ] && libs+=(-ldnnl)

# The interpreter once, instrumented for coverage (with its kernels and the bulk half
# conversions); then one program per target.
sources=()
[ "$needs_runtime" = 1 ] && sources=("$root"/Platform/ML/MLProgram/*.cpp "$root"/Platform/ML/MLProgram/Ops/*.cpp "$root"/Platform/ML/MLProgram/Kernels/*.cpp
                                     "$root"/Platform/ML/Float16/Float16.cpp "$out/gen/Platform/ML/MLProgram/CoreMLModel.pb.cc")
# The synthesis front end's readers and parsers (ICU for text units and expressions).
tts_sources=("$root"/Sonorin/TTS/Frontend/{SSMLProcessor,SayAsInterpreter,TextUnits,SpmTokenizer,MandarinJiebaHmm,MandarinPinyin,MandarinBopomofo,KokoroAne}.cpp
             "$root/Sonorin/Shared/Repo.cpp")
objects=()
tts_objects=()
running=0
for src in "${sources[@]}" "${tts_sources[@]}"; do
  obj="$out/obj/$(echo "${src#"$root"/}" | tr '/' '_').o"
  case $src in
    "$root"/Sonorin/*) tts_objects+=("$obj") ;;
    *) objects+=("$obj") ;;
  esac
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  fi
done
while [ "$running" -gt 0 ]; do wait -n; running=$((running - 1)); done

status=0
for target in $targets; do
  case $target in
    mil) main=MilFuzzer.cpp ;;
    blob) main=BlobFuzzer.cpp ;;
    package) main=PackageFuzzer.cpp ;;
    ssml) main=SsmlFuzzer.cpp ;;
    spm) main=SpmFuzzer.cpp ;;
    jieba) main=JiebaFuzzer.cpp ;;
    pinyin) main=PinyinFuzzer.cpp ;;
    lexicon) main=LexiconFuzzer.cpp ;;
    *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
  esac
  bin="$out/$target-fuzzer"
  case $target in
    mil|blob|package) clang++ "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$main" "${objects[@]}" "${libs[@]}" -o "$bin" ;;
    *) clang++ "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$main" "${tts_objects[@]}" -licui18n -licuuc -licudata -pthread -o "$bin" ;;
  esac
  corpus="$out/corpus/$target"
  artifacts="$out/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/seeds/$target" ] && seeds=("$root/fuzz/seeds/$target")
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  if ! "$bin" "$corpus" "${seeds[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -artifact_prefix="$artifacts" -print_final_stats=1 >"$out/$target.log" 2>&1; then
    echo "fuzz: $target found a failing input; see $out/$target.log and $artifacts" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  fi
done
exit $status
