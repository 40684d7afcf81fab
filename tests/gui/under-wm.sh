#!/usr/bin/env bash
# under-wm.sh - runs a command on a private X server whose window manager
# (openbox) draws frames, then stops both.
# Usage: under-wm.sh COMMAND [ARG...]
set -euo pipefail

work=$(mktemp -d)
xvfb_pid= wm_pid=
stop() {
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# Waits until the command succeeds, polling, for at most 30 s: the X server
# and the window manager start slowly on a busy machine.
wait_for() {
  local deadline=$((SECONDS + 30))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for test -s "$work/display" || { echo "under-wm: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb
# A busy server names its display a while before it takes clients: one that
# comes too early fails to connect.
answers() { xprop -root -len 0 >/dev/null 2>&1; }
wait_for answers || { echo "under-wm: Xvfb on $DISPLAY takes no clients" >&2; cat "$work/xvfb.log" >&2; exit 1; }

start_wm() {
  openbox --sm-disable >>"$work/wm.log" 2>&1 &
  wm_pid=$!
}
# The window manager announces itself on the root window once it manages;
# one that gave up on the way is started again.
managing() {
  [[ $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *'window id'* ]] && return 0
  kill -0 "$wm_pid" 2>/dev/null || start_wm
  return 1
}
start_wm
wait_for managing || { echo "under-wm: openbox did not start managing" >&2; cat "$work/wm.log" >&2; exit 1; }

"$@"
