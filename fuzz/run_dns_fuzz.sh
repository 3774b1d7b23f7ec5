#!/usr/bin/env bash
# Runs the DNS query-path fuzzer for a bounded time (default 60 s).
#   fuzz/run_dns_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
exec fuzz/run_fuzz.sh dns_query "${1:-60}"
