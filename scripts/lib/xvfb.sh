# Starts an X server on a display number of the caller's own, for scripts
# sourced from the checkout's root.
#
# Xvfb's own choice (-displayfd with no number) is the lowest number free in
# the caller's network namespace, and a server in another namespace holds
# that number's socket file while its abstract socket stays invisible here:
# two tests running side by side could end up on one display, each driving
# the other's windows. A number drawn from the pid keeps parallel runs apart,
# and one that is taken makes Xvfb exit (its lock file), so the next is tried.
#
# Usage: xvfb_start <file for the number> <log> [command prefix...] -- [Xvfb options...]
# Sets xvfb_pid and xvfb_display (":N"); returns 1 when no server came up.
xvfb_start() {
  local file=$1 log=$2 attempt n
  shift 2
  local prefix=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    prefix+=("$1")
    shift
  done
  [[ $# -gt 0 ]] && shift
  for attempt in 0 1 2 3 4; do
    n=$((1000 + ($$ * 7 + RANDOM + attempt) % 30000))
    : >"$file"
    "${prefix[@]}" Xvfb ":$n" -displayfd 9 "$@" 9>"$file" 2>>"$log" &
    xvfb_pid=$!
    # Far beyond a quiet machine's start-up: only stops a hang.
    for _ in $(seq 150); do
      if [[ -s $file ]]; then
        xvfb_display=":$(tr -d '\n' <"$file")"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null || true
  done
  return 1
}
