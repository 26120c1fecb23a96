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
