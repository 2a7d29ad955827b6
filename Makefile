# make run    installs what is missing, builds and starts Quorvane
# make test   installs what is missing, builds the test build and runs every test
# make bench  builds and runs the benchmarks
# make fuzz   builds the fuzz targets with clang and runs each for FUZZ_SECONDS (60)

JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: run test bench fuzz deps build build-test clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TEST_BUILD=OFF >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/quorvane

build-test: deps
	@for s in scripts/install-test-peers scripts/install-test-peers-e2e; do [ ! -x $$s ] || $$s; done
	@cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TEST_BUILD=ON >/dev/null
	@cmake --build build-test -j $(JOBS)

test: build-test
	@scripts/run-tests build-test

bench: build build-test
	@scripts/install-test-peers
	@cmake --build build -j $(JOBS) --target benchmarks
	@scripts/run-bench build

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build build-test build-fuzz
