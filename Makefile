# The two commands of a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test

.PHONY: run test deps frontend build-run build-test build-bench

deps:
	@bash scripts/timed.sh deps bash scripts/deps.sh

# The front end is built first: the core embeds its output.
frontend: deps
	@if [ -f frontend/package.json ]; then bash scripts/timed.sh "front-end build" npm --prefix frontend run --silent build; fi

build-run: frontend
	@cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF >/dev/null
	@ninja -C $(RUN_DIR) velquin-desktop

# The benchmarks on the release build that `make run` builds, where their figures are meant
# (build/release/bench_*); `make test` builds them too, under the sanitizers, only so that they
# keep compiling.
build-bench: frontend
	@cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF -DVELQUIN_BENCH=ON >/dev/null
	@ninja -C $(RUN_DIR) -j$(JOBS) $(if $(BENCH),velquin-desktop $(BENCH))

# The benchmarks are built with the tests, not run, so that they keep compiling.
build-test: frontend
	@bash scripts/timed.sh "native configure" cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIN_SANITIZE=ON \
	  -DVELQUIN_WERROR=ON -DVELQUIN_TESTS=ON -DVELQUIN_BENCH=ON >/dev/null
	@bash scripts/timed.sh "native build" ninja -C $(TEST_DIR)

# The desktop window where there is a display, else the browser host with its address printed.
run: build-run
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(RUN_DIR)/velquin-desktop; \
	else exec $(RUN_DIR)/velquin-desktop --browser; fi

# Each step's and suite's time is printed at the end, with what the compiler cache served.
test: export VELQUIN_SUITE_TIMES = $(abspath $(TEST_DIR))/suite-times.tsv
test: export CCACHE_STATSLOG = $(abspath $(TEST_DIR))/ccache-stats.log
test:
	@mkdir -p $(TEST_DIR) && rm -f $(TEST_DIR)/suite-times.tsv $(TEST_DIR)/ccache-stats.log
	@$(MAKE) --no-print-directory build-test
	@bash scripts/test.sh $(TEST_DIR)
