.PHONY: deps run test bench fuzz fuzz-pockettts tsan
deps:
	bash scripts/deps.sh
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
bench:
	bash scripts/bench.sh
# libFuzzer targets of every reader of files or network data, each run for a bounded time
# (FUZZ_SECONDS, FUZZ_TARGETS).
fuzz:
	bash scripts/fuzz.sh
# libFuzzer target of the PocketTTS voice readers (FUZZ_SECONDS, default 600).
fuzz-pockettts:
	FUZZ_TARGETS=pockettts FUZZ_SECONDS=$${FUZZ_SECONDS:-600} bash scripts/fuzz.sh
# The threaded test programs under ThreadSanitizer (TSAN_TESTS to pick others).
tsan:
	bash scripts/tsan.sh
