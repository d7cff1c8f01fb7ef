// Making thread creation fail, for tests of what a failed thread start does.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace q4::test {

// While it lives, no new platform thread can be made in the process (the
// threads' constructor raises std::system_error with EAGAIN): the default
// stack of a new thread is larger than the address space. `set()` tells
// whether it took effect.
class ThreadCreationFails {
 public:
  ThreadCreationFails() {
    set_ = ::pthread_getattr_default_np(&old_) == 0;
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    set_ = set_ && ::pthread_attr_setstacksize(&huge, std::size_t{1} << 50) == 0 &&
           ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadCreationFails() {
    ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

  bool set() const { return set_; }

 private:
  pthread_attr_t old_;
  bool set_ = false;
};

}  // namespace q4::test
