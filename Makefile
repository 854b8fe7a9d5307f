# Thin wrapper over CMake; `make run` and `make test` do all set-up on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-sanitize fuzz run bench clean

all: build

deps:
	./scripts/install-deps

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	./scripts/run-tests $(BUILD_DIR)

# Extra builds of CI: the tests under ASan+UBSan (build-asan/), the threaded
# tests under TSan (build-tsan/), and every fuzzer briefly (build-fuzz/, clang).
test-sanitize: deps
	./scripts/run-sanitized-tests
	./scripts/run-tsan-tests

fuzz: deps
	./scripts/run-fuzzers

run: build
	./scripts/run-headless $(BUILD_DIR)

bench: build
	./scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
