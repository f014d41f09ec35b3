# The two commands of the README: `make test` and `make run`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
export JAVA_HOME ?= /usr/lib/jvm/java-17-openjdk-amd64

# Each build's CTest run leaves its results here, for the closing totals.
RESULTS = test-results.xml
CTEST = ctest --output-on-failure -j $(JOBS) --output-junit $(RESULTS)

# ThreadSanitizer: every report ends the process with status 66, so a race
# fails its test (the integration rig also collects the service's reports,
# of every sanitizer, from files under each test's root). libzarn starts no thread of its own:
# what the sanitizer sees in its tests lies in OpenCV's, TBB's, GDAL's and
# Mesa's uninstrumented threads, so the labels zarn and jvm stay out of this
# run (the other two builds run them). The emulator's own tests (emuctl) run
# no built code. The benchmarks stay in: they drive the UART threads hard.
TSAN_RUN_OPTIONS = halt_on_error=1:exitcode=66:second_deadlock_stack=1:allocator_may_return_null=1
TSAN_EXCLUDED_LABELS = zarn|jvm|emuctl

.PHONY: all deps build build-asan build-tsan test test-normal test-asan test-tsan run clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHU_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHU_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-normal: build
	rm -f $(BUILD)/$(RESULTS)
	cd $(BUILD) && $(CTEST)

test-asan: build-asan
	rm -f $(ASAN_BUILD)/$(RESULTS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: build-tsan
	rm -f $(TSAN_BUILD)/$(RESULTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=$(TSAN_RUN_OPTIONS) $(CTEST) -LE '$(TSAN_EXCLUDED_LABELS)'

# Every build's tests run even when an earlier build's fail (-k); the last
# line is the sum over all builds, and the status fails when any test did.
test:
	@rm -f $(BUILD)/$(RESULTS) $(ASAN_BUILD)/$(RESULTS) $(TSAN_BUILD)/$(RESULTS)
	@rc=0; $(MAKE) --no-print-directory -k test-normal test-asan test-tsan || rc=1; \
	  /usr/bin/python3 tools/test_totals.py normal=$(BUILD) asan=$(ASAN_BUILD) tsan=$(TSAN_BUILD) || rc=1; \
	  exit $$rc

run: build
	sh tools/run.sh $(BUILD)

# Every fuzz target for FUZZ_SECONDS each, in parallel (not part of `make test`).
FUZZ_SECONDS ?= 600
.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(ASAN_BUILD) bash tools/fuzz.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
