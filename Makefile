# The two set-up commands: make run and make test.
NPROC := $(shell nproc 2>/dev/null || echo 2)
# WERROR=ON makes every compiler warning an error; it is on by default where CI is set,
# so continuous integration runs make test exactly as the README prints it.
WERROR ?= $(if $(filter true 1 yes,$(CI)),ON,OFF)

# The fuzz build: clang with libFuzzer, ASan and UBSan, the core and the fuzz targets only.
FUZZ_SECONDS ?= 300
FUZZ_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_WERROR=$(WERROR)

.PHONY: run test build clean fuzz deb

run:
	scripts/packages.sh build
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_TESTS=OFF
	cmake --build build/release
	exec build/release/kestrelix

build:
	scripts/packages.sh build
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_TESTS=OFF
	cmake --build build/release

test:
	scripts/packages.sh test
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_WERROR=$(WERROR)
	cmake --build build/test -j $(NPROC)
	ctest --test-dir build/test --output-on-failure -j $(NPROC)
	$(FUZZ_CONFIGURE)
	cmake --build build/fuzz -j $(NPROC)
	ctest --test-dir build/fuzz --output-on-failure -j $(NPROC)

clean:
	rm -rf build

# Load scenarios against kestrelix and aedes side by side, from a release build, then
# kestrelix's scaling curves; bench-scaling runs the curves alone.
.PHONY: bench bench-scaling bench-build
bench-build:
	scripts/packages.sh bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF
	cmake --build build/bench -j $(NPROC)

bench: bench-build
	scripts/bench.sh

bench-scaling: bench-build
	scripts/bench.sh scaling

# Every fuzz target for FUZZ_SECONDS (all four at once), then its figures.
fuzz:
	scripts/packages.sh fuzz
	$(FUZZ_CONFIGURE)
	cmake --build build/fuzz
	scripts/fuzz.sh all $(FUZZ_SECONDS)

# The Debian package, into build/: the broker, its tools, man pages, the default
# configuration and the service unit.
deb:
	scripts/packages.sh build
	cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF -DKX_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/deb
	cd build/deb && cpack -G DEB
