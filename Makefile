# Thin wrapper over CMake; `make run` and `make test` do all set-up on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build build-host test test-sanitize fuzz run bench package clean

all: build

deps:
	./scripts/install-deps

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program itself: what `make run` needs, without the test programs.
build-host: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmere

test: build
	./scripts/run-tests $(BUILD_DIR)

# Extra builds of CI: the test programs of threaded, parsing and
# memory-handling code under ASan+UBSan (build-asan/), the threaded ones under
# TSan (build-tsan/), and every fuzzer briefly (build-fuzz/, clang).
test-sanitize: deps
	./scripts/run-sanitized-tests
	./scripts/run-tsan-tests

fuzz: deps
	./scripts/run-fuzzers

run: build-host
	./scripts/run-headless $(BUILD_DIR)

bench: build
	./scripts/run-benchmarks $(BUILD_DIR)

# A Debian package of the program, its packaged files and the service
# (build/quillmere_<version>_<arch>.deb).
package: build-host
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR)
