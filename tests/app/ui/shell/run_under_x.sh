#!/bin/sh
# Runs a test program with an X server: the one in DISPLAY, else a private
# Xvfb through xvfb-run. Without either the program runs as it is and its X
# tests skip with a message.
if [ -n "$DISPLAY" ]; then
  exec env QT_QPA_PLATFORM=xcb "$@"
fi
# As root, Xvfb would compile its keymaps into the system's /var/lib/xkb: give
# it a folder of its own there, in a mount namespace of its own.
if [ "$(id -u)" = 0 ] && [ -d /var/lib/xkb ] && [ -z "$OSTREL_PRIVATE_XKB" ] && command -v xvfb-run >/dev/null 2>&1; then
  xkb=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-xkb.XXXXXX")
  OSTREL_PRIVATE_XKB=1 unshare -m --propagation private sh -c 'mount --bind "$1" /var/lib/xkb; shift; exec "$@"' \
    sh "$xkb" "$0" "$@"
  rc=$?
  rm -rf "$xkb"
  exit $rc
fi
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb "$@"
fi
exec env QT_QPA_PLATFORM=offscreen "$@"
