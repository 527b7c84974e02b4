# The README's commands. Each installs what is missing first, so a fresh machine needs only git.
JOBS ?= $(shell n=$$(nproc); if [ $$n -gt 8 ]; then echo 8; else echo $$n; fi)
TEST_DIR := build/test
RELEASE_DIR := build/release
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: run test bench fuzz deps build-release build-test build-bench build-fuzz format format-check clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target node wakegate

run: build-release
	$(RELEASE_DIR)/bin/node $(ARGS)

# The sanitizer build's debug info is line tables only (-g1): every sanitizer report and backtrace
# still names functions, inlined frames, files and lines, and the build is markedly faster. For
# variables in gdb, `make test TEST_CXXFLAGS="-O1 -g"`. The Debug type's own -g is cleared so that
# these flags are the ones that hold.
TEST_CXXFLAGS ?= -O1 -g1

build-test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="$(TEST_CXXFLAGS)" -DCMAKE_CXX_FLAGS_DEBUG= -DTALVENOR_SANITIZE=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --no-tests=error

build-bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALVENOR_BENCH=ON >/dev/null
	cmake --build $(BENCH_DIR) -j $(JOBS)

bench: build-bench
	scripts/run-bench $(BENCH_DIR)

# libFuzzer targets (clang), each run FUZZ_SECONDS from its seed corpus under fuzz/corpus/.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DTALVENOR_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_DIR)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

# Fails on any file that clang-format would change (the whole tree takes about a second).
format-check: deps
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
