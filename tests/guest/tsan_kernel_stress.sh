#!/usr/bin/env bash
# The kernel stress test built under ThreadSanitizer (by scripts/test.sh, next to the main build):
# any data race or lock-order problem in the kernel's thread start, waits or teardown fails it.
# Exit 77 (skipped) when that build is not there.
set -u
exe="$1/tests/guest/test_kernel_stress_tsan"
if [[ ! -x "$exe" ]]; then
  echo "no ThreadSanitizer build at $1 (scripts/test.sh makes it)"
  exit 77
fi
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" exec "$exe"
