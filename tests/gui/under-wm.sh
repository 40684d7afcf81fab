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

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "under-wm: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb

openbox --sm-disable >"$work/wm.log" 2>&1 &
wm_pid=$!
# The window manager announces itself on the root window once it manages.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

"$@"
