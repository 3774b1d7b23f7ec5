# Sourced by the benchmark scripts (from the source root).
#
# All of them share one build folder, configured one way with everything any
# of them needs (the app for the proxy programs, the tests for the test edge),
# so that no order of runs leaves a folder another cannot build in.
BENCH_CONFIG=(CMAKE_BUILD_TYPE=RelWithDebInfo OSTREL_BUILD_BENCH=ON OSTREL_BUILD_APP=ON
              OSTREL_BUILD_TESTS=ON OSTREL_SANITIZE=OFF)

# bench_configured DIR: DIR's cache already holds every setting above.
bench_configured() {
  local kv
  [ -f "$1/build.ninja" ] || return 1
  for kv in "${BENCH_CONFIG[@]}"; do
    grep -q "^${kv%%=*}:[A-Z]*=${kv#*=}\$" "$1/CMakeCache.txt" || return 1
  done
}

# bench_build DIR TARGET...: configures DIR only when it is not configured so
# already (configuring again would change nothing but the time it takes),
# then builds the targets with JOBS (4) jobs.
bench_build() {
  local dir=$1 kv args=()
  shift
  if ! bench_configured "$dir"; then
    for kv in "${BENCH_CONFIG[@]}"; do args+=("-D$kv"); done
    command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S . -B "$dir" -G Ninja "${args[@]}" > /dev/null || { echo "configure $dir failed"; return 1; }
  fi
  cmake --build "$dir" -j "${JOBS:-4}" -t "$@" > /dev/null || { echo "build $* in $dir failed"; return 1; }
}

# The machine's state beside a figure: the load averages and the cores this
# run may use (of all the machine has, when fewer).
machine_state() {
  local n all
  n=$(nproc); all=$(nproc --all)
  echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $n$([ "$n" = "$all" ] || echo " of $all") cores"
}
