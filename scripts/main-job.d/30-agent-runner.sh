#!/usr/bin/env bash
# The agent runner launcher: started from the bundle, it becomes the bundle's node
# running runner.mjs (same process); then a copy outside the bundle is refused.
set -euo pipefail
launcher="$CONTENTS/Helpers/tavro-agent-runner"
output="$HOME/agent-runner.out"

echo "\$ $launcher an-ignored-argument &"
"$launcher" an-ignored-argument >"$output" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q 'running until stopped' "$output" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sed 's/^/  /' "$output"
echo "process $pid now runs: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || echo '(gone)')"

kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
tail -n 1 "$output" | sed 's/^/  /'
echo "stopped with SIGTERM, exit status $status"

echo
mkdir -p "$HOME/bin"
cp "$launcher" "$HOME/bin/tavro-agent-runner"
echo "\$ $HOME/bin/tavro-agent-runner   (a copy outside the bundle)"
status=0
"$HOME/bin/tavro-agent-runner" 2>&1 | sed 's/^/  /' || true
"$HOME/bin/tavro-agent-runner" 2>/dev/null || status=$?
echo "exit status $status"
