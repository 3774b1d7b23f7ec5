#!/bin/bash
set -euo pipefail
[[ "$(/usr/bin/shasum -a 256 < '/private/var/folders/T/ostrel-daemon-install-Ab12Cd/ostreld')" == '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  -' ]] || { echo "staged ostreld failed its SHA-256 check" >&2; exit 1; }
/bin/mkdir -p /usr/local/libexec
/bin/launchctl bootout system/com.ostrel.daemon 2>/dev/null || true
/usr/bin/install -o root -g wheel -m 0755 '/private/var/folders/T/ostrel-daemon-install-Ab12Cd/ostreld' '/usr/local/libexec/ostreld'
/usr/bin/install -o root -g wheel -m 0644 '/private/var/folders/T/ostrel-daemon-install-Ab12Cd/com.ostrel.daemon.plist' /Library/LaunchDaemons/com.ostrel.daemon.plist
/bin/launchctl bootstrap system /Library/LaunchDaemons/com.ostrel.daemon.plist
/bin/sleep 0.4
/bin/launchctl kickstart -k system/com.ostrel.daemon 2>/dev/null || true