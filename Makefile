# Thin wrapper over CMake; `make run` and `make test` do all set-up on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# -g1: line tables and function names (every backtrace keeps file and line)
# without the full debug information, which costs a quarter of the compile
# time at -O2.
RELWITHDEBINFO_FLAGS ?= -O2 -g1 -DNDEBUG

.PHONY: all deps configure build build-host test test-sanitize fuzz run bench package clean

all: build

deps:
	./scripts/install-deps

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(RELWITHDEBINFO_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(RELWITHDEBINFO_FLAGS)"; \
	fi

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program itself and its web pages: what `make run` needs, without
# the test programs.
build-host: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmere web

test: build
	./scripts/run-tests $(BUILD_DIR)

# Extra builds of CI: the test programs of threaded, parsing and
# memory-handling code under ASan+UBSan (build-asan/, clang), the threaded
# ones under TSan (build-tsan/), and every fuzzer briefly (linked in
# build-asan/ from the same libraries).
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
