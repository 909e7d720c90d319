# The two commands of the README: `make run` and `make test`. Both install what is missing.
.PHONY: deps build run test ci-build clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev

# Starts the stand-in service (plain Python, nothing to build) and the program against it (under
# Xvfb when there is no display). Builds the program only, none of the tests.
run: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev --target talven
	bash scripts/run.sh build/dev

# The test build carries the public half of a signing key made for it (scripts/update-test-key.sh).
ci-build: deps
	cmake --preset ci -DTALVEN_UPDATE_PUBLIC_KEY="$$(bash scripts/update-test-key.sh build/ci)" >/dev/null
	cmake --build --preset ci

# Every test tier: unit, integration, page scripts, end to end; then unit and integration under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
test: ci-build
	bash scripts/test.sh build/ci

clean:
	rm -rf build
