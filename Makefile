.PHONY: deps run test bench fuzz fuzz-pockettts
deps:
	bash scripts/deps.sh
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
bench:
	bash scripts/bench.sh
# libFuzzer targets of the model runtime, each run for a bounded time (FUZZ_SECONDS).
fuzz:
	bash scripts/fuzz.sh
# libFuzzer target of the PocketTTS voice readers (FUZZ_SECONDS, default 600).
fuzz-pockettts:
	bash tests/Sonorin/TTS/PocketTTS/fuzz/run.sh
