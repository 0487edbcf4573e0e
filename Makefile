# make run: set up, build a release and start Zavik Deck.  make test: set up, sanitizer build, every test.
JOBS ?= $(shell nproc)
# Most tests wait (on servers, windows, time-outs), so three run per core; a test that computes takes
# one of the cores' slots while it runs (RESOURCE_GROUPS cpu), so no more of those run than cores.
TEST_JOBS ?= $(shell echo $$((3 * $(JOBS))))
.PHONY: setup run test build-dev build-release clean

setup:
	bash scripts/setup

build-dev: setup
	cmake --preset dev
	cmake --build build/dev -j $(JOBS)

build-release: setup
	cmake --preset release
	cmake --build build/release -j $(JOBS)

run: build-release
	cmake --install build/release >/dev/null
	"build/install/Zavik Deck.app/Contents/MacOS/zavikterm"

test: build-dev
	printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%s}]}]}\n' $(JOBS) >'$(CURDIR)/build/dev/cores.json'
	ctest --test-dir build/dev --output-on-failure -j $(TEST_JOBS) --resource-spec-file '$(CURDIR)/build/dev/cores.json'

clean:
	rm -rf build
