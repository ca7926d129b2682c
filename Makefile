# Entry points for people and CI; the real build is CMake (see CMakePresets.json).
.PHONY: all deps build demo test test-asan fuzz bench clean

all: build

# Installs what the build and the tests need on a fresh Debian machine.
deps:
	@command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null \
	  && test -f /usr/include/gtest/gtest.h && command -v ip >/dev/null && command -v ssh >/dev/null \
	  && command -v ssh-keygen >/dev/null && test -x /usr/sbin/sshd \
	  && command -v clang++ >/dev/null && dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || { \
	  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build g++ libgtest-dev \
	    openssh-server openssh-client iproute2 clang libclang-rt-14-dev; }

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

demo: build
	bash tools/demo.sh build/bin

test: build
	ctest --preset default

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# Every fuzz target for FUZZ_SECONDS each (default 60), one after another.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	bash fuzz/run.sh build-fuzz

bench: build
	bash bench/run.sh build

clean:
	rm -rf build build-asan build-fuzz
