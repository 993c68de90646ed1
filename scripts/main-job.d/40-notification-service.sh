#!/usr/bin/env bash
# The notification service extension, as the bundle carries it, given three
# notification requests the way a push sender writes them: one without artwork,
# one line that is not JSON, and one with artwork. Each delivered notification is
# one JSON line; the line that is not a request is reported on standard error.
set -euo pipefail
EXTENSION="$CONTENTS/PlugIns/TavroNotificationService.appex/Contents/MacOS/TavroNotificationService"

requests() {
  echo '{"aps":{"alert":{"title":"New episode","body":"Season 2 is out now"},"sound":"default","badge":1,"thread-id":"shows"},"tavro":{"campaign":"spring"}}'
  echo '{"aps":{"alert":"this line is cut short'
  # Its host never resolves (.invalid), so the download fails and the notification
  # goes out without artwork, its artwork keys taken out all the same.
  echo '{"aps":{"alert":{"title":"Artwork","body":"With a picture"}},"tavro":{"artworkUrl":"https://artwork.tavro.invalid/cover.png","artworkType":"public.png","campaign":"spring"}}'
}

echo "requests:"
requests | sed 's/^/  /'
echo "delivered:"
errors="$(mktemp)"
requests | "$EXTENSION" 2>"$errors" | sed 's/^/  /'
echo "standard error:"
sed 's/^/  /' "$errors"
rm -f "$errors"
