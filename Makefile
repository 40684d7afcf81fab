# Top-level commands. `make run` and `make test` do every set-up step:
# the Debian packages, configuring into build/, building.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
SANITIZE   ?= 1
FUZZ_BUILD ?= build-fuzz
CMAKE_ARGS ?=
# Warnings fail the build (set WERROR=0 to try a new compiler).
WERROR     ?= 1

.PHONY: all deps configure build run test test-asan test-tsan bench fuzz install deb clean

all: build

deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHFN_WERROR=$(WERROR) $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/huffman

# Every test of the release build, then (SANITIZE=1, the default) the engine
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# tests of the parallel paths under ThreadSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
ifeq ($(SANITIZE),1)
	$(MAKE) test-asan
	$(MAKE) test-tsan
endif

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHFN_SANITIZE=ON -DHFN_GUI=OFF -DHFN_BENCH=OFF -DHFN_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHFN_TSAN=ON -DHFN_GUI=OFF -DHFN_BENCH=OFF -DHFN_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L parallel

# The benchmark of $(BUILD) against its peers; writes bench/RESULTS.md.
bench: build
	BUILD=$(BUILD) bench/compare

# The fuzz targets under libFuzzer for FUZZ_SECONDS each (tools/fuzz says how).
fuzz:
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) tools/fuzz

install: build
	cmake --install $(BUILD)

# The Debian package $(BUILD)/package/hfn_VERSION_ARCH.deb, by CPack, with the
# dependencies dpkg-shlibdeps (dpkg-dev) finds. tools/check-deb checks it.
deb: build
	@tools/install-deps dpkg-dev file
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-*/
