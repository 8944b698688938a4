.PHONY: deps run test bench
deps:
	bash scripts/deps.sh
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
bench:
	bash scripts/deps.sh
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j "$$(nproc)"
