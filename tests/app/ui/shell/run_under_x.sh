#!/bin/sh
# Runs a test program with an X server: the one in DISPLAY, else a private
# Xvfb through xvfb-run. Without either the program runs as it is and its X
# tests skip with a message.
if [ -n "$DISPLAY" ]; then
  exec env QT_QPA_PLATFORM=xcb "$@"
fi
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb "$@"
fi
exec env QT_QPA_PLATFORM=offscreen "$@"
