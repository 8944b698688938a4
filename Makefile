.PHONY: deps run test bench fuzz fuzz-pockettts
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
