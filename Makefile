# Entry points for newcomers and CI: `make run` and `make test` set everything up first.
SHELL := /bin/bash
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
# Seconds each fuzz target runs: `make fuzz` searches, `make test` replays the seeds and fuzzes briefly.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5
JOBS ?= $(shell nproc)
FIXTURES ?= $(abspath ../shared/fixtures)
RUN_DIR ?= $(abspath .run)
HOST ?= 127.0.0.1
PORT ?= 8765

.PHONY: setup configure build build-asan build-fuzz fuzz frontend run inspect test test-unit test-asan test-fuzz test-frontend test-e2e bench clean package test-package

setup:
	@bash scripts/setup.sh

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory frontend; fi

frontend:
	cd frontend && npm run build

build-asan: setup
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLYV_SANITIZE=ON -DPLYV_BUILD_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# libFuzzer targets of fuzz/, with clang, AddressSanitizer and coverage on the whole library.
build-fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLYV_FUZZ=ON \
	  -DPLYV_BUILD_TESTS=OFF -DPLYV_BUILD_BENCH=OFF -DPLYV_BUILD_DESKTOP=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

fuzz: build-fuzz
	FIXTURES="$(FIXTURES)" bash scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

test-fuzz: build-fuzz
	FUZZ_FRESH_CORPUS=1 FIXTURES="$(FIXTURES)" bash scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_TEST_SECONDS)

# The service and its web interface on the bundled profiles, with rules and work folders under .run/.
# Seeded rules are copied once and never overwritten, so edits made in the interface survive.
run: build
	@mkdir -p "$(RUN_DIR)/rules"
	@for f in rules_seed/*.yaml; do [ -e "$(RUN_DIR)/rules/$${f##*/}" ] || cp "$$f" "$(RUN_DIR)/rules/"; done
	@PLYV_APP_ROOT="$(RUN_DIR)" PLYV_PROFILES="$(CURDIR)/profiles" PLYV_BAMBU_PROFILES="$(CURDIR)/bambu_profiles" \
	  PLYV_FRONTEND_DIST="$(CURDIR)/frontend/dist" PLYV_RULES="$(RUN_DIR)/rules" \
	  exec "$(BUILD)/backend/plyvane-server" --host "$(HOST)" --port "$(PORT)"

# Debian packages in $(BUILD)/packages/: plyvane (command line, service, data, systemd unit) and plyvane-desktop.
package: build
	rm -f $(BUILD)/packages/*.deb
	cd $(BUILD) && cpack

# The packages installed into an empty root and checked as an operator would: lintian, the unit, the installed
# server on the installed settings, its metrics.
test-package: package
	bash scripts/test-package.sh $(BUILD)/packages

# Window tests drive a real X server and WebKit's helper processes, whose timing a busy machine can upset:
# they get one retry; everything else must pass the first time.
CTEST_WINDOWS = --repeat until-pass:2 -R '^LauncherWindow(SmallScreen)?\.'
test: build build-asan build-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^LauncherWindow(SmallScreen)?\.'
	ctest --test-dir $(BUILD) --output-on-failure -j 4 $(CTEST_WINDOWS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -E '^LauncherWindow(SmallScreen)?\.'
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_ASAN) --output-on-failure -j 4 $(CTEST_WINDOWS)
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-package
	@if [ -f frontend/package.json ]; then cd frontend && npm test; fi
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory test-e2e; fi

# The built interface in headless Chromium against a real plyvane-server on a free port.
test-e2e: build
	cd frontend && PLYV_SERVER_BIN=$(abspath $(BUILD))/backend/plyvane-server npm run e2e

bench: build
	@for b in $(BUILD)/bench/plyv_bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(RUN_DIR)
