# Every target installs what it needs first (as root; otherwise it prints the install command).
BUILD ?= build
GENERATE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build test test-sanitize demo bench bench-smoke clean

all: build

deps:
	@bash scripts/install-deps.sh build host gem live

build: deps
	@$(GENERATE) >/dev/null
	@cmake --build $(BUILD)

# The console's browser test needs headless chromium and Selenium.
test: build
	@bash scripts/install-deps.sh browser
	@ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

# The plugin run by the command-line host on its built-in scene, contours shown; results in out/.
demo:
	@bash scripts/install-deps.sh build host live
	@$(GENERATE) >/dev/null
	@cmake --build $(BUILD) --target velsark-host
	@$(BUILD)/velsark-host run --set "Show Contours=1" --out out --force

# Sanitizer runs (clang): the suite and every fuzz target under ASan + UBSan, the threading tests
# under TSan (the host's run loop among them, so that build has the host's libraries). Each build has
# its own folder and builds only what these runs need.
SANITIZE_CXX ?= clang++-14
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 30
FUZZERS = plugmain_fuzzer moments_fuzzer control_fuzzer finder_fuzzer
TSAN_TESTS = tests/plugin/plugin_lock_test tests/plugin/plugin_deinstantiate_test tests/errors/errors_test \
	tests/reliability/reliability_threads_test tests/live/live_publisher_test tests/live/live_control_test \
	tests/tool/host_loop_test
SANITIZE_GENERATE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	-DVELSARK_BUILD_BENCH=OFF -DVELSARK_BUILD_TOOLS=OFF -DVELSARK_TEST_GEM=OFF
SYMBOLIZER = $(shell command -v llvm-symbolizer-14 || command -v llvm-symbolizer)
# Allocations may fail by returning null: some tests make an allocation fail on purpose.
test-sanitize: export ASAN_SYMBOLIZER_PATH = $(SYMBOLIZER)
test-sanitize: export ASAN_OPTIONS = detect_leaks=1:allocator_may_return_null=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
test-sanitize: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
test-sanitize: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$(SYMBOLIZER):suppressions=$(CURDIR)/tests/support/tsan.supp

test-sanitize:
	@bash scripts/install-deps.sh build sanitize host live
	@$(SANITIZE_GENERATE) -B $(ASAN_BUILD) -DVELSARK_SANITIZE=address -DVELSARK_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$$(nproc)
	@for f in $(FUZZERS); do bash fuzz/run-fuzzer.sh $(ASAN_BUILD)/fuzz/$$f fuzz/corpus/$${f%_fuzzer} $(FUZZ_SECONDS) || exit 1; done
	@$(SANITIZE_GENERATE) -B $(TSAN_BUILD) -DVELSARK_SANITIZE=thread -DVELSARK_BUILD_TOOLS=ON >/dev/null
	@cmake --build $(TSAN_BUILD) --target $(notdir $(TSAN_TESTS))
	@for t in $(TSAN_TESTS); do echo "tsan: $$t"; $(TSAN_BUILD)/$$t --gtest_brief=1 || exit 1; done

# Every benchmark (Release build), then the table of ratios against their goals; results in
# $(BUILD)/bench-results/. Other work on the machine shows in the numbers: run it on a quiet machine.
BENCH_RESULTS = $(BUILD)/bench-results
BENCH_REPEAT = --benchmark_repetitions=7 --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true
# host_bench runs velsark-host on opencv-doc's vtest.avi (unpacked into $(BUILD) when it comes gzipped).
BENCH_VIDEO = $(BUILD)/bench-data/vtest.avi
bench:
	@bash scripts/install-deps.sh build host bench bench-video live
	@$(GENERATE) -DVELSARK_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) --target frame_bench match_bench raster_moments_bench memory_bench live_bench host_bench console_bench
	@mkdir -p $(BENCH_RESULTS) $(dir $(BENCH_VIDEO))
	@v=$$(dpkg -L opencv-doc | grep -m1 -E '/vtest\.avi(\.gz)?$$'); \
	  case "$$v" in *.gz) zcat "$$v" > $(BENCH_VIDEO);; ?*) ln -sf "$$v" $(BENCH_VIDEO);; *) echo "bench: no vtest.avi in opencv-doc" >&2; exit 1;; esac
	@$(BUILD)/bench/frame_bench $(BENCH_REPEAT) --benchmark_min_time=0.3 --benchmark_out=$(BENCH_RESULTS)/frame.json --benchmark_out_format=json
	@$(BUILD)/bench/match_bench $(BENCH_REPEAT) --benchmark_out=$(BENCH_RESULTS)/match.json --benchmark_out_format=json
	@$(BUILD)/bench/raster_moments_bench $(BENCH_REPEAT) --benchmark_min_time=0.2 --benchmark_out=$(BENCH_RESULTS)/raster.json --benchmark_out_format=json
	@$(BUILD)/bench/memory_bench --benchmark_out=$(BENCH_RESULTS)/memory.json --benchmark_out_format=json
	@$(BUILD)/bench/live_bench $(BENCH_REPEAT) --benchmark_min_time=0.3 --benchmark_out=$(BENCH_RESULTS)/live.json --benchmark_out_format=json
	@$(BUILD)/bench/host_bench $(BENCH_VIDEO) --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_out=$(BENCH_RESULTS)/host.json --benchmark_out_format=json
	@$(BUILD)/bench/console_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_out=$(BENCH_RESULTS)/console.json --benchmark_out_format=json
	@echo
	@python3 bench/ratios.py $(BENCH_RESULTS)/frame.json $(BENCH_RESULTS)/match.json $(BENCH_RESULTS)/raster.json $(BENCH_RESULTS)/memory.json \
		$(BENCH_RESULTS)/live.json $(BENCH_RESULTS)/host.json $(BENCH_RESULTS)/console.json

# One short run of every benchmark, as CI does after the tests: a benchmark that crashes fails it, a
# missed goal is only reported in the table's last line. Results in $(BUILD)/bench-smoke/.
BENCH_SMOKE = $(BUILD)/bench-smoke
bench-smoke:
	@bash scripts/install-deps.sh build host bench live
	@$(GENERATE) -DVELSARK_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) --target frame_bench match_bench raster_moments_bench memory_bench live_bench console_bench host_bench
	@mkdir -p $(BENCH_SMOKE)
	@ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v mpeg4 $(BENCH_SMOKE)/clip.avi
	@for b in frame match raster_moments memory live console host; do \
	  echo "bench-smoke: $${b}_bench"; \
	  args=$$([ $$b = console ] && echo "--cycles 1 --phase-seconds 0.1"; [ $$b = host ] && echo "$(BENCH_SMOKE)/clip.avi"); \
	  $(BUILD)/bench/$${b}_bench $$args --benchmark_min_time=0.01 --benchmark_out=$(BENCH_SMOKE)/$$b.json \
	    --benchmark_out_format=json >$(BENCH_SMOKE)/$$b.log 2>&1 || { cat $(BENCH_SMOKE)/$$b.log; exit 1; }; \
	done
	@python3 bench/ratios.py --smoke $(BENCH_SMOKE)/frame.json $(BENCH_SMOKE)/match.json $(BENCH_SMOKE)/raster_moments.json \
	  $(BENCH_SMOKE)/memory.json $(BENCH_SMOKE)/live.json $(BENCH_SMOKE)/console.json $(BENCH_SMOKE)/host.json

clean:
	rm -rf $(BUILD)
