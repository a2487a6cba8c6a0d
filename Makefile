# make run   - install what is missing, build, run the service in the foreground
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test bench build deps clean

run: build
	./$(BUILD)/bin/service

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300 -j $(JOBS)

bench: build
	@for b in $(BUILD)/bin/bench/*; do echo "== $$b"; $$b; done

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash scripts/install-deps

clean:
	rm -rf $(BUILD)
