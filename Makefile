# The one entry point for building, testing and running the system.
#   make deps        install the Debian packages the project needs
#   make build       configure and build (build/)
#   make test        deps, build, all tests
#   make test-asan   AddressSanitizer + UndefinedBehaviorSanitizer build and tests (build-asan/)
#   make test-tsan   ThreadSanitizer build and tests (build-tsan/)
#   make bench       build the benchmarks and run them, then the engine against a peer scheduler
#   make demo        a three-node domain on one host with simulated resources
#   make check-clang clang build with -Wthread-safety (build-clang/)
#   make fuzz        the libFuzzer targets, a short fixed run each (build-fuzz/, clang)
#   make format      clang-format every C/C++ source in place
# LABEL=unit (or cluster, slow) restricts a test run to one CTest label.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
LABEL ?=
CTEST_ARGS ?=
CMAKE_ARGS ?=

DEBIAN_PACKAGES := cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev \
  libsqlite3-dev libssl-dev corosync libcpg-dev libquorum-dev libvotequorum-dev \
  openjdk-17-jdk-headless libtirpc-dev rpcbind libc-bin iproute2 util-linux \
  libclang-rt-14-dev ccache nlohmann-json3-dev

ctest_label = $(if $(LABEL),-L '^$(LABEL)$$',)

.PHONY: deps build test test-asan test-tsan bench demo check-clang fuzz format clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	else echo "all Debian packages present"; fi

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(ctest_label) $(CTEST_ARGS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=asan $(CMAKE_ARGS)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(ctest_label) $(CTEST_ARGS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=tsan $(CMAKE_ARGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/.tsan-suppressions \
	  ctest --output-on-failure -j $(JOBS) $(ctest_label) $(CTEST_ARGS)

build-clang/build.ninja:
	cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS)

check-clang: deps build-clang/build.ninja
	cmake --build build-clang -j $(JOBS)

FUZZ_DIRS := platform/support;platform/cu;platform/vtlssl;platform/eventd;event_delivery
FUZZ_TARGETS := edc_cache_fuzz edc_frame_fuzz

build-fuzz/build.ninja:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQN_DIRS="$(FUZZ_DIRS)" $(CMAKE_ARGS)

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	cd build-fuzz && ctest --output-on-failure -R '_fuzz'

bench: build
	cmake --build build -j $(JOBS) --target benchmarks
	@for b in $$(find build/bench -maxdepth 3 -type f -executable -name 'bench_*' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	bash bench/peer/run_peer.sh build

demo: build
	bash scripts/demo.sh

format:
	find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz
