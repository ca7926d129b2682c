# Entry points for people and CI; the real build is CMake (see CMakePresets.json).
.PHONY: all deps build package demo demo-network test test-module test-module-shuffled test-pressure mutants test-asan test-clang test-tsan fuzz bench bench-smoke bench-calls soak clean

all: build

# Installs what the build and the tests need on a fresh Debian machine.
deps:
	@command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null \
	  && command -v clang++ >/dev/null && dpkg -s libclang-rt-14-dev >/dev/null 2>&1 \
	  && test -f /usr/include/gtest/gtest.h && command -v ip >/dev/null \
	  && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null && test -x /usr/sbin/sshd \
	  && command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null \
	  && command -v pkg-config >/dev/null && dpkg -s libmicrohttpd-dev zlib1g-dev liblo-dev >/dev/null 2>&1 \
	  && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && command -v nft >/dev/null \
	  && command -v strace >/dev/null || { \
	  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build g++ clang \
	    libclang-rt-14-dev libgtest-dev openssh-server openssh-client iproute2 dpkg-dev file \
	    pkg-config libmicrohttpd-dev zlib1g-dev liblo-dev vde2 nftables strace; }
	@# The OSC receivers of the live outputs' tests, which are skipped without them.
	@{ command -v oscdump >/dev/null && dpkg -s python3-liblo >/dev/null 2>&1; } \
	  || { apt-get update && apt-get install -y --no-install-recommends liblo-tools python3-liblo; } \
	  || echo "make deps: liblo-tools or python3-liblo could not be installed; the OSC receiver tests will be skipped" >&2
	@# The browser for the live view's test, which is skipped without it.
	@command -v chromium >/dev/null || { apt-get update && apt-get install -y --no-install-recommends chromium; } \
	  || echo "make deps: chromium could not be installed; the live view's browser test will be skipped" >&2
	@# Programs no one here wrote that read the exported takes: Blender (large, about 800 MB) with
	@# numpy for its glTF importer, and assimp; node runs the live view's own drawing code. Each
	@# test that needs one is skipped when it cannot be installed.
	@command -v blender >/dev/null && dpkg -s python3-numpy >/dev/null 2>&1 \
	  || { apt-get update && apt-get install -y --no-install-recommends blender python3-numpy; } \
	  || echo "make deps: blender could not be installed; the Blender import tests will be skipped" >&2
	@# The virtual display that the README's desktop Blender command is run under.
	@command -v xvfb-run >/dev/null && command -v xauth >/dev/null \
	  || { apt-get update && apt-get install -y --no-install-recommends xvfb xauth; } \
	  || echo "make deps: xvfb could not be installed; the README's desktop Blender command will be skipped" >&2
	@command -v assimp >/dev/null || { apt-get update && apt-get install -y --no-install-recommends assimp-utils; } \
	  || echo "make deps: assimp-utils could not be installed; the assimp import test will be skipped" >&2
	@command -v node >/dev/null || { apt-get update && apt-get install -y --no-install-recommends nodejs; } \
	  || echo "make deps: nodejs could not be installed; the page's pose and button tests will be skipped" >&2
	@# The Khronos glTF validator, which reads every glTF export in the tests.
	@{ command -v npm >/dev/null || { apt-get update && apt-get install -y --no-install-recommends npm; }; } \
	  && { test -d "$$(npm root -g)/gltf-validator" || npm install -g --no-audit --no-fund gltf-validator@2.0.0-dev.3.10; } \
	  || echo "make deps: the npm package gltf-validator could not be installed; the validator test will be skipped" >&2
	@# The terminal the table's keys are pressed in.
	@command -v tmux >/dev/null || { apt-get update && apt-get install -y --no-install-recommends tmux; } \
	  || echo "make deps: tmux could not be installed; the table's key test will be skipped" >&2

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

# The Debian package of what `cmake --install` installs, in build/package/.
package: build
	cmake --build --preset default --target package

demo: build
	bash tools/demo.sh build/bin

# A broadcaster, two listeners and a remote driver, each under its own host, for a few seconds.
demo-network: build
	bash tools/demo-network.sh build/bin

test: build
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
mutants: deps
	bash tests/mutants.sh

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

test-clang: deps
	cmake --preset clang >/dev/null
	cmake --build --preset clang
	ctest --preset clang

# The threads (the console-event thread beside the main loop) under ThreadSanitizer.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

# Every fuzz target for FUZZ_SECONDS each (default 60), one after another.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	bash fuzz/run.sh build-fuzz

bench: build
	bash bench/run.sh build

# The system calls per cycle of every process of each row, product beside
# baseline (strace over a fixed number of cycles).
bench-calls: build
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
