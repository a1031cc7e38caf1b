# make run   - install what is missing, build, start ostroserver on the shipped
#              simulation configuration (Ctrl-C stops it; make then exits 0,
#              or 2 with an "Error N" line when the server ended with N)
# make run-installation - build, start the simulated installation: rpcbind if
#              none answers, x5device with config/installation-devices.xml and
#              ostroserver on config/installation.xml (Ctrl-C stops the server,
#              then x5device, then rpcbind if it started it). The script ends
#              0 for a clean stop, and make with it; any other stop ends it 1
#              (a program killed, or one that ended by itself), and make, which
#              cannot end with a recipe's status, prints "make: *** [Makefile:
#              NN: run-installation] Error 1" (the script's 1) and ends 2
# make test  - install what is missing, build, run every test with CTest
#              (make test SANITIZE=address,undefined  or  SANITIZE=thread)
# make fuzz  - build the fuzz targets with clang/libFuzzer, run each for FUZZ_SECONDS
# make bench - build in Release and run every benchmark

SANITIZE ?=
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)
# Most tests wait on their peers and timers: twice as many as cores keep the
# cores busy (the suite is run that way under load to keep it robust).
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))

ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(subst $(comma),-,$(SANITIZE))
endif
comma := ,

# Debug information of the test build, taken when its folder is configured:
# full by default; CI takes line tables only (-g1), which keep every
# backtrace's and sanitizer report's files and lines and compile a third
# faster.
DEBUG_INFO ?= -g

# The benchmarks are make bench's, built in Release in a folder of their own;
# the test build leaves them out.
CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$(SANITIZE) -DOSTRO_BUILD_BENCH=OFF \
	"-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" \
	"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG"

.PHONY: all deps configure build run run-installation test fuzz bench clean

all: build

deps:
	@./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The Channel Access server beacons to this host only, unless told otherwise.
# Both run as the terminal's foreground job, so that Ctrl-C stops them and
# not make, which ends 0 when they do (2 for any other status, as make ends
# for every failed recipe, naming their status in its "Error N" line).
run: build
	cd $(BUILD_DIR)/bin && mkdir -p logs && \
	EPICS_CAS_AUTO_BEACON_ADDR_LIST=$${EPICS_CAS_AUTO_BEACON_ADDR_LIST:-NO} \
	EPICS_CAS_BEACON_ADDR_LIST=$${EPICS_CAS_BEACON_ADDR_LIST:-127.0.0.1} \
	$(CURDIR)/scripts/foreground-job ./ostroserver

run-installation: build
	./scripts/foreground-job ./scripts/run-installation $(BUILD_DIR)/bin

test: build
	./scripts/run-tests $(BUILD_DIR) $(TEST_JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DFUZZ=ON -DOSTRO_BUILD_TESTS=OFF -DOSTRO_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	./scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRO_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./scripts/run-bench build-bench

clean:
	rm -rf build build-* 
