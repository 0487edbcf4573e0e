# make run: set up, build a release and start Zavik Deck.  make test: set up, sanitizer build, every test.
JOBS ?= $(shell nproc)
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
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)

clean:
	rm -rf build
