# Entry points for people and CI; the real build is CMake (see CMakePresets.json).
.PHONY: all deps deps-test build package demo demo-network test test-module test-module-shuffled test-pressure mutants test-asan test-clang test-tsan fuzz bench bench-smoke bench-calls soak clean

all: build

# Installs what building and the demo need on a fresh Debian machine.
deps:
	@command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null \
	  && test -f /usr/include/gtest/gtest.h && command -v pkg-config >/dev/null \
	  && dpkg -s libmicrohttpd-dev zlib1g-dev liblo-dev >/dev/null 2>&1 || { \
	  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build g++ libgtest-dev \
	    pkg-config libmicrohttpd-dev zlib1g-dev liblo-dev; }

# Installs what the tests, the other builds (clang, the fuzzer) and the package need
# beyond that: the network tests' tools, the package's tools, and the programs no one
# here wrote that read what the system writes. A test whose reader cannot be installed
# is skipped with the reason. test and package run it before the build, so that the
# build finds help2man for the manual pages.
deps-test: deps
	@command -v clang++ >/dev/null && dpkg -s libclang-rt-14-dev >/dev/null 2>&1 && command -v ip >/dev/null \
	  && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null && test -x /usr/sbin/sshd \
	  && command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null && command -v help2man >/dev/null \
	  && command -v man >/dev/null && test -f /usr/share/bash-completion/bash_completion \
	  && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && command -v nft >/dev/null \
	  && command -v strace >/dev/null || { \
	  apt-get update && apt-get install -y --no-install-recommends clang libclang-rt-14-dev \
	    openssh-server openssh-client iproute2 dpkg-dev file help2man man-db bash-completion vde2 nftables \
	    strace; }
	@# The OSC receivers of the live outputs' tests.
	@{ command -v oscdump >/dev/null && dpkg -s python3-liblo >/dev/null 2>&1; } \
	  || { apt-get update && apt-get install -y --no-install-recommends liblo-tools python3-liblo; } \
	  || echo "make deps-test: liblo-tools or python3-liblo could not be installed; the OSC receiver tests will be skipped" >&2
	@# The browser for the live view's test.
	@command -v chromium >/dev/null || { apt-get update && apt-get install -y --no-install-recommends chromium; } \
	  || echo "make deps-test: chromium could not be installed; the live view's browser test will be skipped" >&2
	@# The terminal whose screen the live table's display test reads, skipped without it.
	@command -v tmux >/dev/null || { apt-get update && apt-get install -y --no-install-recommends tmux; } \
	  || echo "make deps-test: tmux could not be installed; the live table's tmux test will be skipped" >&2
	@# The readers of the exported takes: Blender (large, about 800 MB) with numpy for its
	@# glTF importer, and assimp; node runs the live view's own drawing code.
	@command -v blender >/dev/null && dpkg -s python3-numpy >/dev/null 2>&1 \
	  || { apt-get update && apt-get install -y --no-install-recommends blender python3-numpy; } \
	  || echo "make deps-test: blender could not be installed; the Blender import tests will be skipped" >&2
	@# The virtual display that the README's desktop Blender command is run under.
	@command -v xvfb-run >/dev/null && command -v xauth >/dev/null \
	  || { apt-get update && apt-get install -y --no-install-recommends xvfb xauth; } \
	  || echo "make deps-test: xvfb could not be installed; the README's desktop Blender command will be skipped" >&2
	@command -v assimp >/dev/null || { apt-get update && apt-get install -y --no-install-recommends assimp-utils; } \
	  || echo "make deps-test: assimp-utils could not be installed; the assimp import test will be skipped" >&2
	@command -v node >/dev/null || { apt-get update && apt-get install -y --no-install-recommends nodejs; } \
	  || echo "make deps-test: nodejs could not be installed; the page's pose and button tests will be skipped" >&2
	@# The Khronos glTF validator, which reads every glTF export in the tests.
	@{ command -v npm >/dev/null || { apt-get update && apt-get install -y --no-install-recommends npm; }; } \
	  && { test -d "$$(npm root -g)/gltf-validator" || npm install -g --no-audit --no-fund gltf-validator@2.0.0-dev.3.10; } \
	  || echo "make deps-test: the npm package gltf-validator could not be installed; the validator test will be skipped" >&2
	@# The terminal the table's keys are pressed in.
	@command -v tmux >/dev/null || { apt-get update && apt-get install -y --no-install-recommends tmux; } \
	  || echo "make deps-test: tmux could not be installed; the table's key test will be skipped" >&2

# JOBS=N limits the build to N compilers at once (default: one per core).
JOBS ?=
BUILD_JOBS = $(if $(JOBS),-j $(JOBS))

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default $(BUILD_JOBS)

# The Debian package of what `cmake --install` installs, in build/package/.
package: deps-test build
	cmake --build --preset default --target package

demo: build
	bash tools/demo.sh build/bin

# A broadcaster, two listeners and a remote driver, each under its own host, for a few seconds.
demo-network: build
	bash tools/demo-network.sh build/bin

test: deps-test build
	ctest --preset default

# The in-process tests only: no program started, a run of seconds.
test-module: build
	ctest --preset default -L module

# The in-process tests again, each program's tests in a random order three
# times over: state one test leaves behind fails here.
test-module-shuffled: build
	@for src in tests/module/*_test.cpp; do \
	  name=$$(basename $$src .cpp); \
	  build/tests/$$name --gtest_shuffle --gtest_repeat=3 --gtest_brief=1 >build/tests/$$name.shuffled.log 2>&1 \
	    || { tail -n 40 build/tests/$$name.shuffled.log >&2; echo "$$name fails shuffled and repeated" >&2; exit 1; }; \
	done

# The process tests once more, in slots of one core each shared with a busy
# process: a test that needs a fast machine fails here (PRESSURE_SLOTS=N).
test-pressure: build
	bash tests/pressure.sh build

# One-line faults the tests must catch, each applied alone to a copy of the
# tree (tests/mutants.sh); the working tree is never changed.
mutants: deps-test
	bash tests/mutants.sh

test-asan: deps-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan $(BUILD_JOBS)
	ctest --preset asan

test-clang: deps-test
	cmake --preset clang >/dev/null
	cmake --build --preset clang $(BUILD_JOBS)
	ctest --preset clang

# The threads (the console-event thread beside the main loop) under ThreadSanitizer.
test-tsan: deps-test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan $(BUILD_JOBS)
	ctest --preset tsan

# Every fuzz target for FUZZ_SECONDS each (default 60), one after another.
fuzz: deps-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz $(BUILD_JOBS)
	bash fuzz/run.sh build-fuzz

bench: build
	bash bench/run.sh build

# The system calls per cycle of every process of each row, product beside
# baseline (strace over a fixed number of cycles).
bench-calls: deps-test build
	bash bench/calls.sh build

# Every mode at once for SOAK_SECONDS (default 600), each value checked end to end
# and each process's memory compared; not part of test (tools/soak/README.md).
soak: build
	bash tools/soak/soak.sh build/bin

clean:
	rm -rf build build-asan build-clang build-tsan build-fuzz

# A short pass of every benchmark: fails on a missing or empty row or an error printed.
bench-smoke: build
	bash bench/run.sh --quick build
