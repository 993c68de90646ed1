/* reference_multi_client EXPECTED_BYTES URL...: fetches every URL at once on one
 * libcurl multi handle, the way a minimal client would, with the CA store parsed
 * once for all transfers (the system's CA file alone, the multi handle's CA cache
 * on). The bodies are counted, not kept. Prints how many transfers got status 200
 * and exactly EXPECTED_BYTES; exits 0 when all of them did. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

struct Transfer {
  curl_off_t received;
};

static size_t count(char* data, size_t size, size_t n, void* userdata) {
  (void)data;
  ((struct Transfer*)userdata)->received += (curl_off_t)(size * n);
  return size * n;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: reference_multi_client EXPECTED_BYTES URL...\n", stderr);
    return 2;
  }
  const curl_off_t expected = strtoll(argv[1], NULL, 10);
  const int n = argc - 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  struct Transfer* transfers = calloc((size_t)n, sizeof *transfers);
  for (int i = 0; i < n; ++i) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, argv[i + 2]);
    curl_easy_setopt(easy, CURLOPT_CAPATH, NULL);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfers[i]);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfers[i]);
    curl_multi_add_handle(multi, easy);
  }
  int running = 1;
  int good = 0;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    CURLMsg* message;
    int queued;
    while ((message = curl_multi_info_read(multi, &queued)) != NULL) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      long status = 0;
      struct Transfer* transfer = NULL;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char**)&transfer);
      if (result == CURLE_OK && status == 200 && transfer->received == expected) ++good;
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (running > 0 && curl_multi_poll(multi, NULL, 0, 1000, NULL) != CURLM_OK) break;
  }
  printf("%d\n", good);
  curl_multi_cleanup(multi);
  free(transfers);
  curl_global_cleanup();
  return good == n ? 0 : 1;
}
