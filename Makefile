# The one entry point for building, testing and running the system.
#   make deps        install the Debian packages the project needs
#   make build       configure and build (build/)
#   make build-prod  configure and build what a user installs, no test program (build/; CI's
#                    gcc warnings gate)
#   make test        deps, build, all tests
#   make test-asan   clang AddressSanitizer + UndefinedBehaviorSanitizer build and tests (build-asan/);
#                    the same tree holds the fuzz targets
#   make test-cluster-asan  the cluster tests in that tree
#   make test-tsan   ThreadSanitizer build and tests (build-tsan/)
#   make bench       build the benchmarks and run them, then the engine against a peer scheduler
#   make fault-lab   random faults against a running domain of real processes, the
#                    invariants checked after every step (RUNS=1 STEPS=50 SEED=<from
#                    the clock> MACHINES=3 FIVE=0: every FIVE-th run on five machines;
#                    LEAVE_OUT=kind,...: step kinds not drawn)
#   make demo        a three-node domain on one host: a group of simulated resources brought
#                    online, moved and failed over by the recovery daemons
#   make check-clang clang build with -Wthread-safety, warnings as errors (build-clang/)
#   make fuzz        the libFuzzer targets, FUZZ_SECONDS (default 20) each (build-asan/)
#   make format      clang-format every C/C++ source in place
#   make format-check  fail when clang-format would change a source
#   make globals-check  fail when the daemon's headers declare more mutable globals than
#                    scripts/globals-allowed.txt allows (or fewer: lower the number then)
#   make tidy        clang-tidy over the project's sources with the checks of .clang-tidy
# LABEL=unit (or cluster, slow, fuzz) restricts a test run to one CTest label;
# test-asan and test-tsan then build only that label's programs. LABEL=-cluster
# runs every test but the cluster ones (CI's ASan+UBSan unit stage).
# WERROR=ON makes compiler warnings errors in a tree configured from now on.
# DEBUG_INFO=-g1 sets the debug information of every compile (CI does).
# UNITY=ON (the default here) compiles each library's and test program's
# sources in batches (QN_UNITY in cmake/QnCommon.cmake); UNITY=OFF one by one.
# ASAN_PCH=ON (the default here) gives the clang tree's test programs one
# precompiled image of the test framework's headers (QN_TEST_PCH); the gcc
# tree gains nothing from one (TSAN_PCH=ON, the default, for the clang
# ThreadSanitizer tree). LIB_PCH=ON gives the clang trees' libraries one
# image of the standard headers too (QN_LIB_PCH): 16-23% less processor
# time for their units, but off until three private fields of the
# publishers that no code reads (PubJDBC::iv_event, PubRUK::iv_moduleName
# and iv_configName) are settled: clang reports them as unused
# (-Wunused-private-field, an error with WERROR) only in a unit that
# starts from the image.
# TSAN_CC, TSAN_CXX: the compilers of the ThreadSanitizer tree (clang; empty: gcc).
# LINKER=lld (the default here) links with lld on one thread (QN_LINKER);
# LINKER= with the compiler's own.
# TEST_ENTRIES=program registers each unit test program as one CTest entry
# (see QN_TEST_ENTRIES in cmake/QnCommon.cmake).

SHELL := /bin/bash
JOBS ?= $(shell nproc)
LABEL ?=
CTEST_ARGS ?=
CMAKE_ARGS ?=
WERROR ?=
TEST_ENTRIES ?=
DEBUG_INFO ?=
FUZZ_SECONDS ?= 20
TIDY_FILES ?=
UNITY ?= ON
LINKER ?= lld
# Each tree may be set apart (e.g. TSAN_UNITY=OFF).
ASAN_UNITY ?= $(UNITY)
ASAN_PCH ?= ON
LIB_PCH ?= OFF
TSAN_UNITY ?= $(UNITY)
# The ThreadSanitizer tree is a clang tree with the precompiled test
# header (TSAN_CC= TSAN_CXX= TSAN_PCH=OFF for gcc): twelve of its test
# units took 73.6 s of processor time with clang against 121.2 s with gcc,
# nine library units 54.1 s against 59.2 s, and clang's precompiled test
# header pays on top. Every unit test passes under clang's ThreadSanitizer
# since the traced configuration load keeps its trace until the core's
# workers are joined.
TSAN_CC ?= clang
TSAN_CXX ?= clang++
TSAN_PCH ?= ON
QN_OPTS := $(if $(WERROR),-DQN_WERROR=$(WERROR),) $(if $(TEST_ENTRIES),-DQN_TEST_ENTRIES=$(TEST_ENTRIES),) \
  $(if $(DEBUG_INFO),-DQN_DEBUG_INFO=$(DEBUG_INFO),) $(if $(UNITY),-DQN_UNITY=$(UNITY),) \
  -DQN_LINKER=$(LINKER)

DEBIAN_PACKAGES := cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev \
  libsqlite3-dev libssl-dev corosync libcpg-dev libquorum-dev libvotequorum-dev \
  openjdk-17-jdk-headless libxerial-sqlite-jdbc-java libtirpc-dev rpcbind libc-bin iproute2 util-linux \
  libclang-rt-14-dev ccache python3 nlohmann-json3-dev clang-format clang-tidy time zlib1g-dev lld

ctest_label = $(if $(LABEL),$(if $(filter -%,$(LABEL)),-LE '^$(LABEL:-%=%)$$',-L '^$(LABEL)$$'),)
# Domains of three machines that the cluster tests run side by side. Such a
# case is mostly waiting (its corosyncs, daemons and their timers): alone,
# one of the automation cases took 13 s of processor time in 24 s, about
# half a core, and thirteen of them three at a time on two cores used 126 s
# of processor time in 170 s, three quarters of one core. So three at once
# fit two cores; each claims three of ctest's slots (PROCESSORS 3).
CLUSTER_JOBS ?= 3
# The longest a single test case may take in the plain tree (make test), in
# seconds, unit and cluster apart; 0 lists the slowest cases and checks none.
CASE_LIMIT_UNIT ?= 150
CASE_LIMIT_CLUSTER ?= 480
# The same for the unit and cluster cases in the ASan+UBSan tree (where CI
# runs them): its code and daemons run two to three times slower.
CASE_LIMIT_UNIT_ASAN ?= 300
CASE_LIMIT_CLUSTER_ASAN ?= 600
# PLAIN_CLUSTER=OFF (CI): the plain tree (build/) neither builds nor runs
# the cluster test programs; the ASan+UBSan tree does both (QN_CLUSTER_TESTS).
PLAIN_CLUSTER ?= ON
# The tests of tree $(1) run with the environment $(2): the cluster tests
# after all others and on their own, CLUSTER_JOBS domains at a time
# whatever the cores, so that no unit test starves a domain of processor
# time; every other test JOBS at a time. LABEL picks one of the two runs.
# With a limit in $(3) (unit) or $(4) (cluster), every test case's time is
# kept (in $(1)/case-times/: the test programs' own reports, GTEST_OUTPUT,
# and for the cluster cases, one entry each, ctest's) and a case over that
# many seconds fails the run (scripts/case-times.py; 0 only lists the
# slowest): a slow case is seen when it is added. $(4) = none: the tree
# runs no cluster tests (it has none, PLAIN_CLUSTER=OFF).
define run_tests
	$(if $(filter-out cluster,$(or $(LABEL),all)),rm -rf $(1)/case-times/unit && cd $(1) && $(2) \
	  $(if $(3),GTEST_OUTPUT=json:$(CURDIR)/$(1)/case-times/unit/) ctest --output-on-failure -j $(JOBS) \
	  $(if $(LABEL),$(ctest_label),-LE '^cluster$$') $(CTEST_ARGS) \
	  $(if $(3),&& python3 $(CURDIR)/scripts/case-times.py $(CURDIR)/$(1)/case-times/unit $(3) --what unit))
	$(if $(and $(filter cluster,$(or $(LABEL),cluster)),$(if $(filter none,$(4)),,run)),rm -f $(1)/case-times/cluster.xml && cd $(1) && $(2) \
	  ctest --output-on-failure -j $$((3 * $(CLUSTER_JOBS))) -L '^cluster$$' $(CTEST_ARGS) \
	  $(if $(4),--output-junit $(CURDIR)/$(1)/case-times/cluster.xml \
	    && python3 $(CURDIR)/scripts/case-times.py $(CURDIR)/$(1)/case-times/cluster.xml $(4) \
	    --what cluster))
endef
# A tree that runs the tests of one label builds only their programs.
QN_TEST_LABELS := unit cluster slow
build_label = $(if $(filter $(QN_TEST_LABELS),$(LABEL)),--target tests-$(LABEL),)

.PHONY: deps build build-prod test test-asan test-cluster-asan test-tsan bench demo fault-lab check-clang fuzz \
  format format-check globals-check tidy clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	else echo "all Debian packages present"; fi

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(QN_OPTS) -DQN_CLUSTER_TESTS=$(PLAIN_CLUSTER) \
	  $(CMAKE_ARGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

# The targets a user installs (the CMake target prod): in CI the gcc
# RelWithDebInfo tree is the warnings gate of the shipped code only; the
# tests build and run in the sanitizer trees.
build-prod: deps build/build.ninja
	cmake --build build -j $(JOBS) --target prod

test: build
	$(call run_tests,build,,$(CASE_LIMIT_UNIT),$(if $(filter OFF,$(PLAIN_CLUSTER)),none,$(CASE_LIMIT_CLUSTER)))

# One clang tree is the ASan+UBSan test build, the fuzz build (the tree
# carries libFuzzer's coverage instrumentation; only fuzz targets link its
# main) and, with WERROR=ON, the lock-analysis gate.
build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=asan -DQN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(QN_OPTS) -DQN_UNITY=$(ASAN_UNITY) \
	  -DQN_TEST_PCH=$(ASAN_PCH) -DQN_LIB_PCH=$(if $(filter ON,$(ASAN_PCH)),$(LIB_PCH),OFF) $(CMAKE_ARGS)

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) $(build_label)
	$(call run_tests,build-asan,$(ASAN_ENV),$(CASE_LIMIT_UNIT_ASAN),$(CASE_LIMIT_CLUSTER_ASAN))

test-cluster-asan:
	$(MAKE) test-asan LABEL=cluster

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=tsan \
	  $(if $(TSAN_CC),-DCMAKE_C_COMPILER=$(TSAN_CC),) $(if $(TSAN_CXX),-DCMAKE_CXX_COMPILER=$(TSAN_CXX),) $(QN_OPTS) -DQN_UNITY=$(TSAN_UNITY) -DQN_TEST_PCH=$(TSAN_PCH) -DQN_LIB_PCH=$(if $(filter ON,$(TSAN_PCH)),$(LIB_PCH),OFF) $(CMAKE_ARGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) $(build_label)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/.tsan-suppressions \
	  ctest --output-on-failure -j $(JOBS) $(ctest_label) $(CTEST_ARGS)

build-clang/build.ninja:
	cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQN_WERROR=ON $(CMAKE_ARGS)

check-clang: deps build-clang/build.ninja
	cmake --build build-clang -j $(JOBS)

# Each target runs FUZZ_SECONDS from its seed corpus; new inputs go to
# build-asan/fuzz-work/<target>/, a crash leaves its input there too.
fuzz: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target fuzz-targets
	bash scripts/fuzz-run.sh build-asan $(FUZZ_SECONDS)

bench: build
	cmake --build build -j $(JOBS) --target benchmarks
	@for b in $$(find build/bench -maxdepth 3 -type f -executable -name 'bench_*' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	bash bench/peer/run_peer.sh build

demo: build
	bash scripts/demo.sh

# The fault lab (tests/fault): one domain at a time, each run from its seed.
RUNS ?= 1
STEPS ?= 50
SEED ?=
MACHINES ?= 3
FIVE ?= 0
LEAVE_OUT ?=
fault-lab: build/build.ninja
	cmake --build build -j $(JOBS) --target qn_fault_lab
	RUNS=$(RUNS) STEPS=$(STEPS) SEED=$(SEED) MACHINES=$(MACHINES) FIVE=$(FIVE) QN_FAULT_LEAVE_OUT=$(LEAVE_OUT) \
	  bash tests/fault/fault-lab.sh build

# The project's own C and C++ sources: every tracked file of those kinds.
QN_SOURCES = git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'

format:
	$(QN_SOURCES) | xargs -0 clang-format -i

format-check: deps
	bash scripts/format-check.sh

globals-check:
	python3 scripts/globals-check.py --self-test

# clang-tidy needs only a configured clang tree (its compile commands).
build-tidy/build.ninja:
	cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQN_FUZZ=ON $(CMAKE_ARGS)

tidy: deps build-tidy/build.ninja
	bash scripts/tidy.sh build-tidy $(JOBS) $(TIDY_FILES)

clean:
	rm -rf build build-asan build-tsan build-clang build-tidy
