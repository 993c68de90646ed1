#pragma once

#include <asio/thread_pool.hpp>

namespace platform {

// The shared worker pool of the asynchronous runtime: one per process, sized to
// the machine, started on first use and joined at exit.
asio::thread_pool& sharedWorkerPool();

}  // namespace platform
