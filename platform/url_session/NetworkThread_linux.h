#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/url_session/URLSessionTransfer_linux.h"

namespace platform {

// The one thread of the process that runs curl: a multi handle driven by
// curl_multi_poll, woken for commands from other threads. Should libcurl fail to
// set the multi handle up, or a call of the multi handle fail later, the thread
// stops using it: every transfer then running and every later one fails with
// that call's error (URLError::unknown), and the thread sleeps until a command.
class NetworkThread final {
 public:
  // Deliberately never destroyed: readers on the worker pool may still submit
  // commands while statics are torn down at exit.
  static NetworkThread& shared();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  void start(TransferPtr transfer);
  void cancel(TransferPtr transfer);
  void resume(TransferPtr transfer);

 private:
  NetworkThread();

  // Sets up libcurl, the multi handle and the share on the network thread.
  std::optional<Error> setUp(long connections);
  // One round of the loop: performs, ends what is done or expired, polls. False
  // once the multi handle failed.
  bool step();
  void stop();
  void submit(std::function<void()> command);
  void run();
  // Runs the commands without libcurl once it has failed.
  void runBroken();
  // Ends every transfer with `failure`, which the multi handle gave, and stops using it.
  void breakDown(Error failure);
  bool isBroken();
  int enforceDeadlines();
  void add(const TransferPtr& transfer);
  std::optional<Error> request(const TransferPtr& transfer);
  std::optional<Error> configure(const TransferPtr& transfer, CURL* easy);
  void redirect(const TransferPtr& transfer);
  void drop(URLSessionTransfer& transfer);

  static int onSocketOpened(void* clientp, curl_socket_t fd, curlsocktype);
  static int onSocketClosed(void* clientp, curl_socket_t fd);
  static void commitHead(URLSessionTransfer& transfer, HTTPURLResponse head);
  static void finish(URLSessionTransfer& transfer, std::optional<Error> failure);
  static size_t onHeader(char* buffer, size_t size, size_t count, void* userdata);
  static size_t onWrite(char* buffer, size_t size, size_t count, void* userdata);
  static int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::condition_variable commandsArrived_;  // while broken
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::optional<Error> broken_;                                          // guarded by mutex_
  std::unordered_map<CURL*, TransferPtr> active_;                        // network thread only
  std::unordered_map<curl_socket_t, URLSessionTransfer*> socketOwners_;  // network thread only
  std::thread thread_;
};

}  // namespace platform
