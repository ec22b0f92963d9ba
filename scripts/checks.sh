# The pass/fail bookkeeping of the scripted checks (sourced). Each check's output is kept in $work/out and shown
# only when it fails; finish prints "N passed, N failed" and exits non-zero on any failure.
passed=0 failed=0

pass() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; [[ -s $work/out ]] && sed 's/^/     /' "$work/out"; failed=$((failed + 1)); }
# check NAME COMMAND...: runs COMMAND with its output kept for the failure report.
check() {
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then pass "$name"; else fail "$name"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
