# Convenience targets around meson. `make check` on a fresh Debian 12
# machine installs what is missing, configures, builds and runs the tests.
# Warnings are fatal only when asked: MESON_SETUP_ARGS=-Dwerror=true.
#
# `make demo` does the same set-up, then runs addon-managerd and a scripted
# session of addonctl on a private bus of its own.

BUILDDIR ?= build
MESON ?= meson
MESON_SETUP_ARGS ?=

.PHONY: all bench build check clean demo deps format format-check fuzz install setup

all: build

deps:
	build-aux/install-deps

# Configures $(BUILDDIR) unless it is configured already. A directory left
# behind by a failed configuration is configured again in place.
setup:
	@if [ -f $(BUILDDIR)/build.ninja ]; then :; \
	elif [ -f $(BUILDDIR)/meson-private/coredata.dat ]; then \
	  echo "$(MESON) setup --reconfigure $(MESON_SETUP_ARGS) $(BUILDDIR)"; \
	  $(MESON) setup --reconfigure $(MESON_SETUP_ARGS) $(BUILDDIR); \
	else \
	  echo "$(MESON) setup $(MESON_SETUP_ARGS) $(BUILDDIR)"; \
	  $(MESON) setup $(MESON_SETUP_ARGS) $(BUILDDIR); \
	fi

build: setup
	$(MESON) compile -C $(BUILDDIR)

# Steps in sequence, also under make -j.
check:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	$(MESON) test -C $(BUILDDIR) --print-errorlogs

# Installs what `make build` built under the prefix $(BUILDDIR) was
# configured with (MESON_SETUP_ARGS=--prefix=... on its first set-up), and
# under DESTDIR when that is set.
install: build
	DESTDIR="$(DESTDIR)" $(MESON) install -C $(BUILDDIR) --no-rebuild

demo:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	build-aux/demo $(BUILDDIR)

# The benchmark suite: the library, addonctl and addon-managerd, each beside
# its floor, measured in the release build that packagers ship, configured
# in $(BENCH_BUILDDIR) with --buildtype=release; the report goes to
# $(BENCH_BUILDDIR)/bench-report/. BENCH_ARGS go to build-aux/bench
# (--quick for a short trial run).
BENCH_BUILDDIR ?= build-release
BENCH_ARGS ?=

bench:
	@$(MAKE) --no-print-directory deps
	build-aux/install-bench-deps
	@$(MAKE) --no-print-directory build BUILDDIR=$(BENCH_BUILDDIR) \
	  MESON_SETUP_ARGS="--buildtype=release $(MESON_SETUP_ARGS)"
	build-aux/bench $(BENCH_BUILDDIR) $(BENCH_ARGS)

FUZZ_SECONDS ?= 60
FUZZ_BUILDDIR ?= build-fuzz

# The libFuzzer harnesses of tests/fuzz, FUZZ_SECONDS each, in FUZZ_BUILDDIR.
fuzz:
	build-aux/fuzz --seconds $(FUZZ_SECONDS) $(FUZZ_BUILDDIR)

# The C and C++ files against .clang-format (build-aux/check-format):
# format-check only reports, format rewrites the files in place. CI runs
# format-check after make check.
format-check:
	build-aux/check-format

format:
	build-aux/check-format --fix

clean:
	rm -rf $(BUILDDIR)
