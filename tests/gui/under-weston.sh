#!/usr/bin/env bash
# under-weston.sh - runs a command as a client of a private headless Wayland
# compositor (weston), then stops it.
# Usage: under-weston.sh COMMAND [ARG...]
#
# The headless compositor has no seat: no keyboard, so no window of it ever
# gets the focus. Qt's Wayland text input assumes a seat and crashes without
# one, so the clients here go without an input method.
set -euo pipefail

runtime=$(mktemp -d)
chmod 700 "$runtime"
weston_pid=
stop() {
  [[ -n $weston_pid ]] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null || true
  rm -rf "$runtime"
}
trap stop EXIT

export XDG_RUNTIME_DIR=$runtime
socket=wayland-hfn
weston --no-config --backend=headless-backend.so --socket=$socket --idle-time=0 \
  >"$runtime/weston.log" 2>&1 &
weston_pid=$!
# Polled for at most 30 s: the compositor starts slowly on a busy machine.
deadline=$((SECONDS + 30))
until [[ -S $runtime/$socket ]] || ((SECONDS >= deadline)); do sleep 0.05; done
[[ -S $runtime/$socket ]] || { echo "under-weston: weston did not start" >&2; cat "$runtime/weston.log" >&2; exit 1; }

unset DISPLAY
export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland QT_IM_MODULE=none
# Qt 6.4's Wayland client now and then trips libwayland-client's own
# assertion on a proxy's reference count (about once in 150 loaded runs
# here): that abort, and only that one, is run once more, and said so.
status=0
"$@" 2>"$runtime/client.err" || status=$?
cat "$runtime/client.err" >&2
if ((status == 134)) && grep -q "wl_proxy_unref: Assertion" "$runtime/client.err"; then
  echo "under-weston: the Wayland client aborted in libwayland-client's reference count; running it once more" >&2
  status=0
  "$@" || status=$?
fi
exit "$status"
