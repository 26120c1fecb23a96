# Sourced by the shell benchmarks. bench_home NAME makes a temporary
# SEALDESK_HOME (HOME inside it, no XDG folder outside it) in $work and
# removes it at exit, after killing the processes whose ids the script
# added to pids. free_port prints a free loopback port; wait_port PORT
# waits up to 10 s for a listener there.
bench_home() {
  work=$(mktemp -d "/tmp/sealdesk-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  export SEALDESK_HOME="$work/sealdesk"
  export HOME="$SEALDESK_HOME/home"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
  mkdir -p "$HOME"
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

# build_both BEFORE TARGET...: builds TARGETs (Release) of this tree in
# build-bench/ and of commit BEFORE in a temporary git worktree, removed
# again at exit; $before_bin and $after_bin name their bin folders. Extra
# cmake options for this tree's build may come in $after_options.
build_both() {
  local commit=$1; shift
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build-bench -G Ninja "${launcher[@]}" ${after_options:-} -DSEALDESK_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench --target "$@" >/dev/null
  before_tree=$(mktemp -d /tmp/sealdesk-before.XXXXXX)
  trap 'git worktree remove --force "$before_tree/src" 2>/dev/null || true; rm -rf "$before_tree"' EXIT
  git worktree add --detach "$before_tree/src" "$commit" >/dev/null 2>&1
  cmake -S "$before_tree/src" -B "$before_tree/src/build" -G Ninja "${launcher[@]}" -DSEALDESK_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$before_tree/src/build" --target "$@" >/dev/null
  before_bin=$before_tree/src/build/bin
  after_bin=$PWD/build-bench/bin
  echo "before: $(git rev-parse --short "$commit"); after: $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' with changes')"
}
