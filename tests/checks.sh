# The shell tests' checks: one "ok - WHAT" or "not ok - WHAT" line each, as
# TAP reads them, counted in $passed and $failed for the test's last line.
# Sourced, not run.
passed=0
failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $1"; failed=$((failed + 1)); }
# check WHAT COMMAND...: ok when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
