#!/usr/bin/env bash
# Builds the test programs whose code runs on several threads (executors and serial
# queues, chunk workers, the model runtime's kernel team, the diarization stages, the
# hub client's downloads, the AT-SPI bridge, capture and the dictation flow) with
# ThreadSanitizer and runs them. A data race or a lock-order inversion fails the run; the
# reports are in build/tsan/reports/.
# TSAN_TESTS (a ctest regular expression) picks other programs. Not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/tsan"
bash "$root/scripts/deps.sh"
programs=(platform_core_tests platform_log_tests platform_net_tests platform_store_tests platform_audio_tests
          platform_defaults_tests platform_ml_tests platform_ml_program_tests platform_accessibility_atspi_tests
          keelward_hub_tests tessaro_tests sonorin_shared_tests
          sonorin_diarization_offline_tests sonorin_diarization_streaming_tests sonorin_diarization_online_tests
          sonorin_asr_offline_tests sonorin_asr_streaming_tests sonorin_tts_engines_tests
          voxelle_core_tests voxelle_input_tests)
regex=${TSAN_TESTS:-"^($(IFS='|'; echo "${programs[*]}"))\$"}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_TSAN=ON -DVX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
jobs=$(nproc)
cmake --build "$out" -j "$jobs" --target "${programs[@]}"
rm -rf "$out/reports"
mkdir -p "$out/reports"
# libgomp is not instrumented: the model runtime's kernels run on the calling thread here,
# so what is checked is our own threads (nproc counts OMP_NUM_THREADS too: the job count
# is taken before). Every report goes to a file per process.
export OMP_NUM_THREADS=1
# Tests that fork a second process keep working in the child (die_after_fork=0).
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 die_after_fork=0 suppressions=$root/scripts/tsan.supp log_path=$out/reports/tsan"
status=0
(cd "$out" && ctest -R "$regex" -j "$jobs" --output-on-failure --timeout 1800) || status=1
if compgen -G "$out/reports/tsan*" >/dev/null; then
  echo "tsan: ThreadSanitizer reported:" >&2
  grep -h "^WARNING: ThreadSanitizer\|^SUMMARY: ThreadSanitizer" "$out"/reports/tsan* | sort | uniq -c >&2
  status=1
fi
[ "$status" = 0 ] && echo "tsan: no race reported"
exit $status
