#!/usr/bin/env bash
# The setup app's pass against a real systemd user manager, started for this HOME
# alone: consent answered through a pseudo-terminal, the agent registered as a user
# service and running the bundle's runner, then a second pass with nothing to do.
set -euo pipefail
app="$CONTENTS/MacOS/TavroRunnerSetup"
manager_binary=/lib/systemd/systemd
unit=com.tavro.Tavro.AgentRunner.service

if [[ "$(id -u)" -ne 0 || ! -x "$manager_binary" ]]; then
  echo "skipped: a private user manager needs root (it may have to create /run/systemd/system)"
  exit 0
fi

runtime="$HOME/run"
mkdir -m 0700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP

# The manager refuses to start where the system was not booted with systemd unless
# this folder exists; make it only when missing and remove only what we made.
made_system_folder=0
if [[ ! -d /run/systemd/system ]]; then
  mkdir -p /run/systemd/system
  made_system_folder=1
fi
manager=""
cleanup() {
  if [[ -n "$manager" ]]; then
    kill -TERM "$manager" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$manager" 2>/dev/null || break; sleep 0.05; done
  fi
  if ((made_system_folder)); then rmdir /run/systemd/system 2>/dev/null || true; fi
}
trap cleanup EXIT

setsid "$manager_binary" --user > "$HOME/manager.log" 2>&1 &
manager=$!
for _ in $(seq 100); do
  state="$(systemctl --user is-system-running 2>/dev/null || true)"
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.1
done
echo "systemd --user (pid $manager): ${state:-not answering}"
[[ "$state" == running || "$state" == degraded ]] || { cat "$HOME/manager.log"; exit 1; }

echo "first launch (Enter answers the consent prompt):"
{ sleep 1; printf '\n'; sleep 1; } | script -q -e -c "$(printf '%q' "$app")" /dev/null |
  sed 's/\r$//; s/^/  | /'
echo "exit status: ${PIPESTATUS[1]}"

record="$HOME/.local/share/com.tavro.Tavro.RunnerSetup/registration.json"
echo "registration.json: $(cat "$record")"
echo "$unit: $(systemctl --user is-enabled "$unit"), $(systemctl --user is-active "$unit")"
sed 's/^/    /' "$HOME/.local/share/systemd/user/$unit"
pid="$(systemctl --user show -p MainPID --value "$unit")"
for _ in $(seq 50); do
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q runner.mjs && break
  sleep 0.1
  pid="$(systemctl --user show -p MainPID --value "$unit")"
done
echo "the agent's process $pid runs: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"

echo
echo "second launch (nothing to do: no prompt, nothing written):"
status=0
"$app" </dev/null || status=$?
echo "exit status: $status; registration.json: $(cat "$record")"
