#!/usr/bin/env bash
# A notification on a desktop: an X server of its own (Xvfb), a private session bus
# and the dunst notification server on it. The extension, as the bundle carries it,
# shows a notification whose artwork comes from an HTTPS server on loopback (trusted
# in a private mount namespace only, as in 45-notification-artwork, so the artwork
# needs root); the screen is kept as artifacts/main-job-desktop-notification.png.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
FIXTURES="$ROOT/tests/fixtures"
HOST="$CONTENTS/PlugIns/TavroNotificationService.appex/Contents/MacOS/TavroNotificationService"
ARTIFACTS="$BUILD_DIR/artifacts"
SCREENSHOT="$ARTIFACTS/main-job-desktop-notification.png"
CA_STORE=/etc/ssl/certs/ca-certificates.crt

for tool in Xvfb dbus-daemon dunst dunstctl xwd xwdtopnm pnmtopng pngtopnm openssl node; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (./dev setup installs scripts/packages.txt)"
    exit 0
  fi
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until $1 has a complete first line, for up to 10 s.
first_line() {
  for _ in $(seq 200); do
    if [[ -s "$1" ]] && [[ "$(wc -l < "$1")" -ge 1 ]]; then head -n 1 "$1"; return 0; fi
    sleep 0.05
  done
  return 1
}

Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
display=":$(first_line "$work/display")"
dbus-daemon --config-file="$FIXTURES/private-session-bus.conf" --nofork --print-address=3 \
  3>"$work/bus" 2>"$work/bus.log" &
pids+=($!)
bus="$(first_line "$work/bus")"
export DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus"
unset XDG_RUNTIME_DIR WAYLAND_DISPLAY
dunst -config "$FIXTURES/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do dunstctl is-paused >/dev/null 2>&1 && break; sleep 0.05; done
echo "desktop: Xvfb on $display, dunst on a private session bus"

title="Season 2 is out"
body="New episodes every Friday"
if [[ "$(id -u)" -eq 0 ]] && unshare --mount true 2>/dev/null && [[ -f "$CA_STORE" ]]; then
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout key.pem -out cert.pem -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  # The artwork: a 128x128 gradient with a dark square, served as a complete HTTP
  # response (openssl s_server -HTTP sends files as they are).
  {
    printf 'P6\n128 128\n255\n'
    node -e 'const b = Buffer.alloc(128 * 128 * 3);
      for (let y = 0; y < 128; y++) for (let x = 0; x < 128; x++) {
        const i = 3 * (128 * y + x), inner = x >= 40 && x < 88 && y >= 40 && y < 88;
        b[i] = inner ? 20 : 255 - y; b[i + 1] = inner ? 20 : 2 * x; b[i + 2] = inner ? 20 : 120; }
      process.stdout.write(b);'
  } | pnmtopng > art.png 2>/dev/null
  {
    printf 'HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: %d\r\n\r\n' \
      "$(stat -c %s art.png)"
    cat art.png
  } > cover.png
  openssl s_server -HTTP -accept 127.0.0.1:0 -cert cert.pem -key key.pem > server.log 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^ACCEPT' server.log && break; sleep 0.05; done
  port="$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' server.log)"
  request="{\"aps\":{\"alert\":{\"title\":\"$title\",\"body\":\"$body\"},\"sound\":\"default\"},\"tavro\":{\"artworkUrl\":\"https://localhost:$port/cover.png\",\"artworkType\":\"public.png\"}}"
  run_host() { unshare --mount bash -c "mount --bind '$work/cert.pem' '$CA_STORE' && exec '$HOST'"; }
else
  echo "(without root there is no private mount namespace to trust a test server: no artwork)"
  request="{\"aps\":{\"alert\":{\"title\":\"$title\",\"body\":\"$body\"},\"sound\":\"default\"}}"
  run_host() { "$HOST"; }
fi

echo "request:"
echo "  $request"
echo "delivered:"
echo "$request" | run_host 2>"$work/errors" | sed 's/^/  /'
if [[ -s "$work/errors" ]]; then
  echo "standard error:"
  sed 's/^/  /' "$work/errors"
fi

shown=0
for _ in $(seq 100); do
  shown="$(dunstctl count displayed)"
  [[ "$shown" -ge 1 ]] && break
  sleep 0.05
done
if [[ "$shown" -lt 1 ]]; then
  echo "the notification did not appear on the desktop" >&2
  exit 1
fi
sleep 0.3  # drawn
mkdir -p "$ARTIFACTS"
xwd -root -silent -display "$display" | xwdtopnm 2>/dev/null | pnmtopng > "$SCREENSHOT" 2>/dev/null
echo "screenshot: $SCREENSHOT"

dunstctl close-all
sleep 0.2
echo "shown on the desktop (dunstctl history):"
# With artwork expected, a notification without its image is a failure.
dunstctl history | EXPECT_IMAGE="${port:+1}" node -e '
  let text = ""; process.stdin.on("data", d => text += d).on("end", () => {
    let withImage = 0;
    for (const n of JSON.parse(text).data[0]) {
      console.log(`  ${n.appname.data}: "${n.summary.data}" / "${n.body.data}"` +
                  (n.icon_path.data ? `, image ${n.icon_path.data}` : ", no image"));
      if (n.icon_path.data) withImage++;
    }
    if (process.env.EXPECT_IMAGE && !withImage) {
      console.error("the notification was shown without its artwork");
      process.exit(1);
    }
  });'
