# The failure reporting of the packaging scripts (sourced): a step that fails says why on the terminal, with the
# output of the tool that failed, and the script exits 1 with the reason as its last line.

# die MESSAGE...: "SCRIPT: MESSAGE" on standard error, then exit 1.
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# show_log FILE [TITLE]: the last lines of a tool's log on standard error (the whole of it stays in FILE).
show_log() {
  [[ -s $1 ]] || return 0
  echo "--- ${2:-$1} (last 40 lines; all of it in $1)" >&2
  tail -n 40 "$1" >&2
  echo "---" >&2
}

# logged LOG COMMAND...: runs COMMAND with its output into LOG (under build/logs/ unless a path); when it fails,
# shows the end of LOG and returns COMMAND's status.
logged() {
  local log=$1 status=0
  shift
  [[ $log == */* ]] || { mkdir -p build/logs && log=build/logs/$log; }
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || show_log "$log"
  return $status
}

# tool_error LOG: the error that apt-get or debootstrap ended on, from their "E: " lines: the first download that
# failed (it names the cause), or else the last error. Nothing when there is none.
tool_error() {
  local line
  line=$(grep -m 1 '^E: Failed to fetch' "$1" 2>/dev/null) || line=$(grep '^E: ' "$1" 2>/dev/null | tail -n 1) || true
  echo "${line#E: }"
}
