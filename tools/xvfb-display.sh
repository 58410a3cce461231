# Sourced by the scripts that draw on a virtual X display (bash).
#   start_xvfb FIRST LOG XVFB-ARGS...
# Starts Xvfb on the first free display from :FIRST (200 tried) and sets xvfb_display
# and xvfb_pid; returns 1, both empty, when none would start. Xvfb's lock file
# (/tmp/.X<n>-lock) is taken atomically, so scripts side by side never share a display.
# Never -displayfd: it takes the first free one, which inside a network namespace (whose
# /tmp/.X11-unix is not the machine's) or where no desktop runs is the machine's :0.
start_xvfb() {
  local first=$1 log=$2 n
  shift 2
  xvfb_display=""
  xvfb_pid=""
  for n in $(seq "$first" $((first + 199))); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" "$@" >/dev/null 2>"$log" &
    xvfb_pid=$!
    # Ready once its socket is there and the lock is its own; gone if another took $n.
    for _ in $(seq 100); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      if [ -S "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb_pid" ]; then
        xvfb_display=$n
        return 0
      fi
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  return 1
}
