#!/usr/bin/env bash
# A notification whose artwork comes from an HTTPS server on loopback, with a
# certificate made for this run. The extension trusts only the system's CA store,
# so it runs in a private mount namespace in which that store is this certificate:
# the real code path, trusting nothing it would not trust on a user's machine.
set -euo pipefail
HOST="$CONTENTS/PlugIns/TavroNotificationService.appex/Contents/MacOS/TavroNotificationService"
CA_STORE=/etc/ssl/certs/ca-certificates.crt

if [[ "$(id -u)" -ne 0 ]] || ! unshare --mount true 2>/dev/null || [[ ! -f "$CA_STORE" ]]; then
  echo "skipped: showing a real download needs root for a private mount namespace"
  exit 0
fi

work="$(mktemp -d)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout key.pem -out cert.pem -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
# A 1x1 PNG, served as a complete HTTP response (openssl s_server -HTTP sends files as they are).
echo 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' |
  base64 -d > art.png
{
  printf 'HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: %d\r\n\r\n' "$(stat -c %s art.png)"
  cat art.png
} > cover.png

for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  openssl s_server -quiet -HTTP -accept "127.0.0.1:$port" -cert cert.pem -key key.pem \
    > server.log 2>&1 &
  server=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break 2
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  kill "$server" 2>/dev/null || true
  server=""
done
if [[ -z "$server" ]]; then
  echo "could not start the loopback HTTPS server" >&2
  exit 1
fi

request="{\"aps\":{\"alert\":{\"title\":\"Cover\",\"body\":\"With artwork\"}},\"tavro\":{\"artworkUrl\":\"https://localhost:$port/cover.png\",\"artworkType\":\"public.png\",\"campaign\":\"spring\"}}"
echo "request:"
echo "  $request"
echo "delivered:"
echo "$request" |
  unshare --mount bash -c "mount --bind '$work/cert.pem' '$CA_STORE' && exec '$HOST'" |
  sed 's/^/  /' | tee delivered.txt
file="$(sed -n 's/.*"file":"\([^"]*\)".*/\1/p' delivered.txt)"
if [[ -n "$file" ]] && cmp -s "$file" art.png; then
  echo "the attachment holds the served image ($(stat -c %s "$file") bytes at $file)"
else
  echo "the notification came without its artwork" >&2
  exit 1
fi
