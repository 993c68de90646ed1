#pragma once

namespace tavro::testing {

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) and
// never answers on any of them.
class SilentListener final {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavro::testing
