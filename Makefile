# Entry points for people and CI; the real build is CMake (see CMakePresets.json).
.PHONY: all deps build demo test test-asan bench clean

all: build

# Installs what the build and the tests need on a fresh Debian machine.
deps:
	@command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null \
	  && test -f /usr/include/gtest/gtest.h && command -v ip >/dev/null && command -v ssh >/dev/null \
	  && command -v ssh-keygen >/dev/null && test -x /usr/sbin/sshd || { \
	  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build g++ libgtest-dev \
	    openssh-server openssh-client iproute2; }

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

bench: build
	bash bench/run.sh build

clean:
	rm -rf build build-asan

# A short pass of every benchmark: fails on a missing or empty row or an error printed.
.PHONY: bench-smoke
bench-smoke: build
	bash bench/run.sh --quick build
