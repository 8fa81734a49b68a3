BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Extra CMake options, e.g. CMAKE_ARGS=-DHALVEC_WERROR=ON (CI).
CMAKE_ARGS ?=

.PHONY: run test build server setup configure bench clean install

setup:
	bash scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS); \
	fi

# Everything: the server, every test, benchmark and the load tool.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server binary alone.
server: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target halvec

run: server
	$(BUILD_DIR)/halvec -c config.toml

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench $(BUILD_DIR)/*/*_bench $(BUILD_DIR)/*/*/*_bench; do \
		[ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || true; done
	bench/fanout --quick --build $(BUILD_DIR)

# make install PREFIX=/opt/halvec: bin/halvec, share/halvec/dashboard, etc/halvec/config.toml
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
