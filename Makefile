# Every target installs what it needs first (as root; otherwise it prints the install command).
BUILD ?= build
GENERATE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build test demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh build host gem

build: deps
	@$(GENERATE) >/dev/null
	@cmake --build $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD)
