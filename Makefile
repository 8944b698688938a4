.PHONY: deps run test bench
deps:
	bash scripts/deps.sh
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
bench:
	bash scripts/bench.sh
