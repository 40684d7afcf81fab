# Top-level commands. `make run` and `make test` do every set-up step:
# the Debian packages, configuring into build/, building.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
SANITIZE   ?= 1
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS  ?= 3
FUZZ_TARGETS = reader roundtrip
FUZZ_FLAGS_reader = -max_len=8192
FUZZ_FLAGS_roundtrip = -max_len=16384
CMAKE_ARGS ?=

.PHONY: all deps configure build run test test-asan bench fuzz install deb clean

all: build

deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/huffman

# Every test of the release build, then (SANITIZE=1, the default) the engine
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
ifeq ($(SANITIZE),1)
	$(MAKE) test-asan
endif

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHFN_SANITIZE=ON -DHFN_GUI=OFF -DHFN_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	bench/compare

# The fuzz targets under libFuzzer, AddressSanitizer and UndefinedBehavior-
# Sanitizer, built with clang in $(FUZZ_BUILD)/, all at once for FUZZ_SECONDS
# each, FUZZ_JOBS processes per target. New inputs go to
# $(FUZZ_BUILD)/corpus/<target>/; an input that fails a check is saved as
# fuzz/out/<target>-crash-..., and each target's log is fuzz/out/<target>.log.
fuzz:
	@tools/install-deps clang libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DHFN_FUZZ=ON -DHFN_GUI=OFF -DHFN_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzzer)
	@mkdir -p fuzz/out
	@pids=""; \
	$(foreach t,$(FUZZ_TARGETS),\
	  mkdir -p $(FUZZ_BUILD)/corpus/$(t); \
	  echo "fuzzing $(t) for $(FUZZ_SECONDS) s (log: fuzz/out/$(t).log)"; \
	  $(FUZZ_BUILD)/fuzz/$(t)_fuzzer -max_total_time=$(FUZZ_SECONDS) -fork=$(FUZZ_JOBS) -timeout=10 \
	    -print_final_stats=1 $(FUZZ_FLAGS_$(t)) -artifact_prefix=fuzz/out/$(t)- \
	    $(FUZZ_BUILD)/corpus/$(t) fuzz/corpus/$(t) >fuzz/out/$(t).log 2>&1 & pids="$$pids $$!";) \
	status=0; for p in $$pids; do wait $$p || status=1; done; \
	$(foreach t,$(FUZZ_TARGETS),\
	  echo "$(t): $$(grep -h -E '^#[0-9]+' fuzz/out/$(t).log | tail -1)";) \
	ls fuzz/out/*-crash-* fuzz/out/*-leak-* fuzz/out/*-timeout-* fuzz/out/*-oom-* 2>/dev/null || true; \
	exit $$status

install: build
	cmake --install $(BUILD)

# The Debian package $(BUILD)/package/hfn_VERSION_ARCH.deb, by CPack, with the
# dependencies dpkg-shlibdeps (dpkg-dev) finds. tools/check-deb checks it.
deb: build
	@tools/install-deps dpkg-dev file
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
