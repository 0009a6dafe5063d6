# The two set-up commands are `make run` and `make test`; everything else is a convenience.
BUILD      ?= build
# None, as in the package build: the optimisation and debug flags are dpkg-buildflags' (below).
BUILD_TYPE ?= None
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: all deps deps-run deps-demo deps-package configure configure-run build build-run run \
        demo test test-unit test-sanitize test-bare bench fuzz fuzz-run format lint clean

all: build

# The packages come from debian/control's one list; scripts/install-deps picks the set a target
# needs: `run` what building and running takes, `demo` ProFTPD besides, `test` everything.
deps:
	bash scripts/install-deps test
deps-run:
	bash scripts/install-deps run
deps-demo:
	bash scripts/install-deps demo
deps-package:
	bash scripts/install-deps package

# The build takes the compiler and linker flags of the package build (dpkg-buildflags with the
# hardening of debian/rules), so the tests see the binary users get: there -ffile-prefix-map makes
# __FILE__ read ./src/... instead of an absolute path. PACKAGE_FLAGS=no leaves them out (the
# sanitizer build, whose -O0 would clash with _FORTIFY_SOURCE).
PACKAGE_FLAGS ?= yes
cmake_configure = $(if $(filter yes,$(PACKAGE_FLAGS)),eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all \
	  dpkg-buildflags --export=sh)" && set -- -DCMAKE_C_FLAGS="$$CPPFLAGS $$CFLAGS" \
	  -DCMAKE_CXX_FLAGS="$$CPPFLAGS $$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$LDFLAGS" &&,set -- &&) \
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) "$$@" $(1) $(CMAKE_ARGS)

# Options given only when the build directory is new, so that one set up otherwise stays so.
if_new_build_dir = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(1))

# With its tests and benchmarks (make test, make bench)...
configure: deps
	$(call cmake_configure,-DQM_TESTS=ON -DQM_BENCH=ON)

# ...or for the exporter alone (make run, make demo), whose set-up installs no test peers. A build
# directory that was set up for the tests stays so: the exporter's target is the same.
configure-run: deps-run
	$(call cmake_configure,$(call if_new_build_dir,-DQM_TESTS=OFF -DQM_BENCH=OFF))

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The exporter and nothing else: what `make run` and `make demo` start.
build-run: configure-run
	cmake --build $(BUILD) -j $(JOBS) --target quay_meter

# Runs the exporter in the foreground with the built-in defaults; RUN_ARGS adds flags, for
# example RUN_ARGS="-c my.yaml" for another listen address or port.
RUN_ARGS ?=
run: build-run
	./$(BUILD)/quay_meter $(RUN_ARGS)

# A private ProFTPD on 127.0.0.1 with a few live FTP sessions, and the exporter in the foreground
# on 127.0.0.1:$(DEMO_PORT) reading it; Ctrl-C stops it all. DEMO_BIN=path runs that binary as it
# is, without the install and the build.
DEMO_PORT ?= 9108
DEMO_BIN  ?=
demo: $(if $(DEMO_BIN),,deps-demo build-run)
	bash scripts/demo $(or $(DEMO_BIN),./$(BUILD)/quay_meter) $(DEMO_PORT)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The unit tests alone: quick, and with no end-to-end peer installed.
test-unit: deps-package
	$(call cmake_configure,-DQM_TESTS=ON $(call if_new_build_dir,-DQM_BENCH=OFF))
	cmake --build $(BUILD) -j $(JOBS) --target unit_tests
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

# `make test` in a minimal Debian 12 root that has none of the project's packages, from a clean
# clone of the commit checked out here: proves the two set-up commands on a bare machine.
test-bare:
	bash tests/e2e/bare_machine_test.sh --full

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug PACKAGE_FLAGS=no CMAKE_ARGS="-DQM_SANITIZE=ON -DQM_BENCH=OFF"

# Google Benchmark programs, then HTTP load against reference servers (BENCH_HTTP_SECONDS a run).
BENCH_HTTP_SECONDS ?= 5
bench: build
	BENCH_HTTP_SECONDS=$(BENCH_HTTP_SECONDS) bash scripts/run-benchmarks $(BUILD)

# libFuzzer targets, built with clang; `make fuzz-run FUZZ_SECONDS=60` runs each of them.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQM_FUZZ=ON -DQM_TESTS=OFF -DQM_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz-run: fuzz
	bash scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# The Debian package: exactly one dist/quay-meter_<version>_<arch>.deb, built by dpkg-buildpackage
# on a copy of the tree in build-deb/. DEB_BUILD_OPTIONS=nocheck skips the tests of the build.
.PHONY: deb
deb: deps-package
	DEB_JOBS=$(JOBS) bash scripts/build-deb build-deb dist

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: configure
	git ls-files 'src/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build build-asan build-fuzz
