# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
RUN_DIR := build/run
TEST_DIR := build/test

.PHONY: deps build-run build-test run test bench clean

deps:
	bash scripts/deps.sh

build-run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDREL_BUILD_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target pendrel pendrel-agent

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPENDREL_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# Opens the window where there is a display; headless (the agent bridge only) where there is none.
run: build-run
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(RUN_DIR)/pendrel/pendrel; \
	else \
	  echo "no display: starting headless"; exec $(RUN_DIR)/pendrel/pendrel --headless; \
	fi

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPENDREL_BUILD_TESTS=OFF -DPENDREL_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
