# Every target installs what it needs first (as root; otherwise it prints the install command), by
# phase (scripts/install-deps.sh): make and make demo the plugin and host groups, make test adds the
# test group, make bench the bench group, and both the media hosts' groups.
#
# One build folder, $(BUILD), serves make, make demo, make test and make bench. Each target states
# every option it depends on: make and make demo turn the tests and the benchmarks off, make test turns
# the tests on, make bench the benchmarks. The options only add or drop folders of the tree, never a
# compile flag, so going from one target to another costs one configure and rebuilds nothing that is
# already built. The sanitizer builds have folders of their own.
BUILD ?= build
# The media hosts (gst/, frei0r/) and their install groups: off for make and make demo, on for make
# test and the benchmarks, which build, test and measure the element and the filter.
MEDIA = OFF
MEDIA_GROUPS =
test bench bench-smoke: MEDIA = ON
test bench bench-smoke: MEDIA_GROUPS = gstreamer frei0r
GENERATE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELSARK_BUILD_GSTREAMER=$(MEDIA) -DVELSARK_BUILD_FREI0R=$(MEDIA)
PLAIN = -DVELSARK_BUILD_TESTS=OFF -DVELSARK_BUILD_BENCH=OFF
WITH_TESTS = -DVELSARK_BUILD_TESTS=ON -DVELSARK_BUILD_BENCH=OFF
WITH_BENCH = -DVELSARK_BUILD_TESTS=OFF -DVELSARK_BUILD_BENCH=ON

.PHONY: all deps build test test-sanitize demo bench bench-smoke clean

all: build

deps:
	@bash scripts/install-deps.sh plugin host

build: deps
	@$(GENERATE) $(PLAIN) >/dev/null
	@cmake --build $(BUILD)

test:
	@bash scripts/install-deps.sh plugin host test $(MEDIA_GROUPS)
	@$(GENERATE) $(WITH_TESTS) >/dev/null
	@cmake --build $(BUILD)
	@ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

# The plugin run by the command-line host on its built-in scene, contours shown; results in out/.
demo: deps
	@$(GENERATE) $(PLAIN) >/dev/null
	@cmake --build $(BUILD) --target velsark-host
	@$(BUILD)/velsark-host run --set "Show Contours=1" --out out --force

# Sanitizer runs (clang): the suite and every fuzz target (the tests labelled fuzz) under ASan +
# UBSan, then the tests labelled tsan under TSan (the host's run loop among them, so that build has
# the host's libraries). Each build has its own folder and builds only what these runs need.
SANITIZE_CXX ?= clang++-14
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 30
SANITIZE_GENERATE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	-DVELSARK_BUILD_TESTS=ON -DVELSARK_BUILD_BENCH=OFF -DVELSARK_TEST_GEM=OFF
SYMBOLIZER = $(shell command -v llvm-symbolizer-14 || command -v llvm-symbolizer)
# Allocations may fail by returning null: some tests make an allocation fail on purpose.
test-sanitize: export ASAN_SYMBOLIZER_PATH = $(SYMBOLIZER)
test-sanitize: export ASAN_OPTIONS = detect_leaks=1:allocator_may_return_null=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
test-sanitize: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
test-sanitize: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$(SYMBOLIZER):suppressions=$(CURDIR)/tests/support/tsan.supp

test-sanitize:
	@bash scripts/install-deps.sh plugin host test sanitize
	@$(SANITIZE_GENERATE) -B $(ASAN_BUILD) -DVELSARK_BUILD_TOOLS=OFF -DVELSARK_SANITIZE=address \
	  -DVELSARK_FUZZ=ON -DVELSARK_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build $(ASAN_BUILD)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$$(nproc) -LE fuzz
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$$(nproc) -L fuzz
	@$(SANITIZE_GENERATE) -B $(TSAN_BUILD) -DVELSARK_BUILD_TOOLS=ON -DVELSARK_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) --target tests-tsan
	@ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$$(nproc) -L tsan

# Every benchmark (Release build), then the table of ratios against their goals; results in
# $(BUILD)/bench-results/. Other work on the machine shows in the numbers: run it on a quiet machine.
# The programs and their arguments come from bench/CMakeLists.txt (the build's bench/benchmarks.txt).
BENCH_RESULTS = $(BUILD)/bench-results
BENCH_LIST = $(BUILD)/bench/benchmarks.txt
# host_bench runs velsark-host on opencv-doc's vtest.avi (unpacked into $(BUILD) when it comes gzipped).
BENCH_VIDEO = $(BUILD)/bench-data/vtest.avi
bench:
	@bash scripts/install-deps.sh plugin host bench bench-video $(MEDIA_GROUPS)
	@$(GENERATE) $(WITH_BENCH) >/dev/null
	@cmake --build $(BUILD) --target benchmarks
	@mkdir -p $(dir $(BENCH_VIDEO))
	@v=$$(dpkg -L opencv-doc | grep -m1 -E '/vtest\.avi(\.gz)?$$'); \
	  case "$$v" in *.gz) zcat "$$v" > $(BENCH_VIDEO);; ?*) ln -sf "$$v" $(BENCH_VIDEO);; *) echo "bench: no vtest.avi in opencv-doc" >&2; exit 1;; esac
	@bash bench/run.sh full $(BENCH_LIST) $(BENCH_RESULTS) $(BENCH_VIDEO)

# One short run of every benchmark, as CI does after the tests: a benchmark that crashes fails it, a
# missed goal is only reported in the table's last line. Results in $(BUILD)/bench-smoke/.
BENCH_SMOKE = $(BUILD)/bench-smoke
bench-smoke:
	@bash scripts/install-deps.sh plugin host bench $(MEDIA_GROUPS)
	@$(GENERATE) $(WITH_BENCH) >/dev/null
	@cmake --build $(BUILD) --target benchmarks
	@mkdir -p $(BENCH_SMOKE)
	@ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v mpeg4 $(BENCH_SMOKE)/clip.avi
	@bash bench/run.sh smoke $(BENCH_LIST) $(BENCH_SMOKE) $(BENCH_SMOKE)/clip.avi

clean:
	rm -rf $(BUILD)
