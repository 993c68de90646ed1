#!/usr/bin/env bash
# The setup app's pass in the throwaway HOME: the consent prompt is answered with
# Enter through a pseudo-terminal, then the record and the login item it made are shown.
set -euo pipefail
app="$CONTENTS/MacOS/TavroRunnerSetup"
# A runtime folder of its own where no user manager answers, so the login item is
# an XDG autostart entry in this HOME; no display, so the prompt is the terminal's.
runtime="$HOME/run"
mkdir -m 0700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP

echo "first launch (Enter answers the consent prompt):"
# script gives the app a terminal; the delay lets the prompt come up first.
{ sleep 1; printf '\n'; sleep 1; } | script -q -e -c "$(printf '%q' "$app")" /dev/null |
  sed 's/\r$//; s/^/  | /'
echo "exit status: ${PIPESTATUS[1]}"

record="$HOME/.local/share/com.tavro.Tavro.RunnerSetup/registration.json"
echo
echo "registration.json ($record):"
cat "$record"; echo
echo
echo "login items in $HOME/.config/autostart:"
for entry in "$HOME"/.config/autostart/*.desktop; do
  echo "  $entry"
  sed 's/^/    /' "$entry"
done

echo
echo "second launch (nothing to do: no prompt, nothing written):"
status=0
"$app" </dev/null || status=$?
echo "exit status: $status"
cat "$record"; echo
