BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# End-to-end tests at once: they mostly wait on live streams, so even two cores
# run four side by side (the ones that measure time or memory run alone).
E2E_JOBS ?= 4
# Extra CMake options, e.g. CMAKE_ARGS=-DHALVEC_WERROR=ON (CI).
CMAKE_ARGS ?=

.PHONY: run test build server setup setup-run configure configure-server bench clean install

# Building and running the server: the toolchain and the libraries.
setup-run:
	bash scripts/setup run

# Everything else too: test peers, GoogleTest, Google Benchmark, clang, the
# dashboard's Node.js and chromium.
setup:
	bash scripts/setup test

# A tree configured for the server alone needs neither GoogleTest nor Google
# Benchmark; one configured by `make test` is used as it is.
configure-server: setup-run
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
			-DHALVEC_TESTS=OFF -DHALVEC_BENCHMARKS=OFF $(CMAKE_ARGS); \
	fi

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DHALVEC_TESTS=ON -DHALVEC_BENCHMARKS=ON $(CMAKE_ARGS) >/dev/null

# Everything: the server, every test, benchmark and the load tool.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server binary alone.
server: configure-server
	cmake --build $(BUILD_DIR) -j $(JOBS) --target halvec

run: server
	$(BUILD_DIR)/halvec -c config.toml

# The allocation tests count a window of their own while their players drain: beside
# other tests a starved drain grows a batch past its warmed size, so they run alone.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900 -LE e2e -E 'Allocation\.'
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(E2E_JOBS) --timeout 900 -L e2e
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error --timeout 900 -R 'Allocation\.'

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench $(BUILD_DIR)/*/*_bench $(BUILD_DIR)/*/*/*_bench; do \
		[ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || true; done
	bench/fanout --quick --build $(BUILD_DIR)

# make install PREFIX=/opt/halvec: bin/halvec, share/halvec/dashboard, etc/halvec/config.toml.
# It builds only the server, the one thing it installs.
PREFIX ?= /usr/local
install: server
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
