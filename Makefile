# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps).

BUILD      ?= build
TEST_BUILD ?= build-test
# A git-ignored local.mk may set TEST_SERVICE_PORT, so several checkouts can
# run their end-to-end tests side by side.
-include local.mk
# The test build talks to the service stub of tests/service on this fixed port;
# the stub and the end-to-end harness read it from HALVANE_TEST_SERVICE_PORT.
TEST_SERVICE_PORT ?= 47615
TEST_SERVICE_ORIGIN ?= http://127.0.0.1:$(TEST_SERVICE_PORT)
export HALVANE_TEST_SERVICE_PORT := $(TEST_SERVICE_PORT)
# The updater's download host in the test build: the HTTPS stub beside the
# service stub, one port up.
TEST_DOWNLOAD_PORT ?= $(shell echo $$(($(TEST_SERVICE_PORT) + 1)))
export HALVANE_TEST_DOWNLOAD_PORT := $(TEST_DOWNLOAD_PORT)

.PHONY: all deps build build-test run test test-native test-web test-e2e bench format clean package

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHALVANE_TEST_BUILD=ON -DHALVANE_SERVICE_ORIGIN=$(TEST_SERVICE_ORIGIN) \
	  -DHALVANE_DOWNLOAD_HOST=https://127.0.0.1:$(TEST_DOWNLOAD_PORT)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

build-test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD)

# The release build as a .deb (and an .rpm where rpmbuild exists), in $(BUILD)/packages.
package: build
	cd $(BUILD) && cpack -B packages

run: build
	$(BUILD)/src/halvane_desktop

# Every stage runs; the target fails when any stage failed.
test: build-test
	@scripts/run-tests $(TEST_BUILD)

test-native: build-test
	@scripts/run-tests $(TEST_BUILD) native

test-web: deps
	@scripts/run-tests $(TEST_BUILD) web

test-e2e: build-test
	@scripts/run-tests $(TEST_BUILD) e2e

bench: build-test
	@scripts/run-bench $(TEST_BUILD)

# Formats every source in place (clang-format, prettier).
format: deps
	@scripts/format

# The test build's app against the service stub with a demo account, under a
# private keyring and a throwaway HOME (scripts/demo).
.PHONY: demo
demo: build-test
	@HALVANE_E2E_BINARY=$(abspath $(TEST_BUILD))/src/halvane_desktop scripts/demo

clean:
	rm -rf $(BUILD) $(TEST_BUILD) web/dist-desktop
