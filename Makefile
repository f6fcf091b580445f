# Thin wrapper over CMake + Ninja. Build tree: build/.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench sanitize tsan thread-safety fuzz install clean

all: build

# Debian packages the build and the tests need (installed when missing).
deps:
	@.ci/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo IOC: runs examples/demo/st.cmd. The build's bin/ leads PATH, so
# that libca (CA links) finds caRepeater there.
run: build
	cd examples/demo && PATH=$(abspath $(BUILD))/bin:$$PATH TOP=$(CURDIR) KV_BUILD=$(abspath $(BUILD)) $(abspath $(BUILD))/bin/kvioc st.cmd

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	$(BUILD)/bin/kvbench

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DKV_SANITIZE=ON -DKV_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The test suite under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKV_TSAN=ON -DKV_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# The libraries and kvioc built with clang's thread-safety analysis: every
# lock annotation checked, a violation is an error. Builds only.
thread-safety: deps
	cmake -S . -B build-tsa -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKV_THREAD_SAFETY=ON -DKV_TESTS=OFF -DKV_BENCH=OFF
	cmake --build build-tsa -j $(JOBS)

# A short libFuzzer run of every fuzz target (clang).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	fuzz/run-smoke.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-tsa build-fuzz
