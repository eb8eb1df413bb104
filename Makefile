# Entry points. `make demo` runs the main job against the simulators, `make test`
# builds and runs every test suite. Both install what they need first.
JOBS   ?= 2
BUILD  ?= build
CMAKE  ?= cmake
CTEST  ?= ctest --output-on-failure -j$(JOBS) --timeout 300

.PHONY: all deps build release asan tsan fuzz test test-release test-asan test-tsan test-fuzz \
        fuzz-long fuzz-merge fuzz-seeds demo bench format clean dist package install

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/release/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release
$(BUILD)/asan/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address,undefined
$(BUILD)/tsan/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread
$(BUILD)/dist/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD)/dist -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF
$(BUILD)/fuzz/CMakeCache.txt:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF

release: deps $(BUILD)/release/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/release -j$(JOBS)
build: release

asan: deps $(BUILD)/asan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/asan -j$(JOBS)

tsan: deps $(BUILD)/tsan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/tsan -j$(JOBS)

fuzz: deps $(BUILD)/fuzz/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/fuzz -j$(JOBS) --target fuzzers

test-release: release
	cd $(BUILD)/release && $(CTEST)
test-asan: asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:verify_asan_link_order=0 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)
# Only the tests labelled concurrent run under ThreadSanitizer.
test-tsan: tsan
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L concurrent
test-fuzz: fuzz
	cd $(BUILD)/fuzz && $(CTEST) -L fuzz

test: test-release test-asan test-tsan test-fuzz

# Each fuzz target for FUZZ_SECONDS (one at a time, from its corpus), with its figures; fails
# when any target fails. FUZZ_TARGETS picks some. fuzz-merge then adds the inputs that raised
# coverage to fuzz/corpus; fuzz-seeds rewrites the seeds made by the project's makers.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
fuzz-long: fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz long $(BUILD)/fuzz $(FUZZ_TARGETS)
fuzz-merge: fuzz
	@bash scripts/fuzz merge $(BUILD)/fuzz $(FUZZ_TARGETS)
fuzz-seeds: fuzz
	@JOBS=$(JOBS) bash scripts/fuzz seeds $(BUILD)/fuzz

# What users install: a Release build without tests, its Debian package, or a system install
# (PREFIX, default /usr/local; DESTDIR stages it).
PREFIX ?= /usr/local
dist: deps $(BUILD)/dist/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/dist -j$(JOBS)
package: dist
	cd $(BUILD)/dist && cpack -G DEB
install: dist
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD)/dist --prefix "$(PREFIX)"

# The demo builds only the programs it runs (scripts/demo names them), not every test.
DEMO_PROGRAMS = Updater module-sim usb-host update-server-sim birdfile-make
demo: deps $(BUILD)/release/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/release -j$(JOBS) --target $(DEMO_PROGRAMS)
	@bash scripts/demo $(BUILD)/release

bench: release
	@bash scripts/bench $(BUILD)/release

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
