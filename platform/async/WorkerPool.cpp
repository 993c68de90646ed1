/*
 * Holds the process-wide thread pool in a function-local static.
 */
#include "platform/async/WorkerPool.h"

#include <algorithm>
#include <thread>

namespace platform {

asio::thread_pool& sharedWorkerPool() {
  // hardware_concurrency() may return 0 when the count is unknown; the pool still gets two
  // threads.
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace platform
