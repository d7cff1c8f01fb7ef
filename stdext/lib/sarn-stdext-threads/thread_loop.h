// Named background loops. Each round sleeps for the time the loop's delay
// function gives (asked anew every round), then runs the body under the
// loop's own lock, until the loop is stopped. The first body run comes one
// sleep after `start`. Loop threads are wrapped threads (thread.h), subject to
// the run policy; an exception from a body or from the delay function ends
// that loop and is dropped. So does a delay that is not a number, which
// thread::delay refuses; an infinite one sleeps for ever.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-threads/thread.h"

namespace q4::threadext {

// Key: the loop names; any type with ==. One name may hold several loops;
// `stop` reaches the newest. The instance may be destroyed while its loops
// run: they share its table.
template <class Key>
class thread_loop {
 public:
  explicit thread_loop(std::function<double()> delay)
      : delay_(std::move(delay)), table_(std::make_shared<Table>()) {}

  // Starts a loop under `name` running `body` each round. Throws what
  // thread::create throws; the loop then never runs its body and is not in
  // the table (a loop thread already made ends at its next round). So it is
  // when the loop thread, kept pending by the policy, cannot be made later,
  // when the loop's joining thread starts it: the error is logged.
  void start(const Key& name, std::function<void()> body) {
    auto loop = std::make_shared<Loop>();
    // Held until both threads exist, so that no body runs before start has
    // succeeded.
    std::unique_lock held(loop->lock);
    auto handle = thread::create([loop, delay = delay_, body = std::move(body)] {
      for (;;) {
        thread::delay(delay());
        std::lock_guard g(loop->lock);
        if (loop->stopped) return;
        body();
      }
    });
    {
      std::lock_guard g(table_->lock);
      table_->loops.emplace_back(name, loop);
    }
    try {
      thread::create([table = table_, loop, handle] {
        try {
          thread::join(handle);
        } catch (...) {
          // The loop thread, still pending, cannot be made: the loop ends
          // here (the error goes on to the log), as for a failed start.
          {
            std::lock_guard g(loop->lock);
            loop->stopped = true;
          }
          abandon(*table, loop, handle);
          throw;
        }
        remove(*table, loop);
      });
    } catch (...) {
      loop->stopped = true;
      abandon(*table_, loop, handle);
      throw;
    }
  }

  // Stops the newest loop of `name` (an unknown name is ignored). Waits for a
  // body run in progress, so that the body never runs again once this
  // returns; does not wait for the loop thread to end. A body must not stop
  // its own loop.
  void stop(const Key& name) {
    std::shared_ptr<Loop> loop;
    {
      std::lock_guard g(table_->lock);
      for (auto it = table_->loops.rbegin(); it != table_->loops.rend(); ++it) {
        if (it->first == name) {
          loop = it->second;
          break;
        }
      }
    }
    if (!loop) return;
    std::lock_guard g(loop->lock);
    loop->stopped = true;
  }

  void update(const Key& name, std::function<void()> body) {
    stop(name);
    start(name, std::move(body));
  }

  // How many loops of `name` are in the table (running, or stopped but not
  // yet ended).
  std::size_t count(const Key& name) const {
    std::lock_guard g(table_->lock);
    std::size_t n = 0;
    for (const auto& [k, loop] : table_->loops) n += k == name;
    return n;
  }

 private:
  struct Loop {
    std::mutex lock;
    bool stopped = false;  // guarded by lock
  };
  struct Table {
    mutable std::mutex lock;
    std::vector<std::pair<Key, std::shared_ptr<Loop>>> loops;  // oldest first
  };

  // Takes a stopped loop out of the table, and its thread out of the pending
  // ones, so that it never starts (one already started ends at its next
  // round).
  static void abandon(Table& table, const std::shared_ptr<Loop>& loop, const thread::t& handle) {
    try {
      thread::kill(handle);
    } catch (const Invalid_argument&) {
    }
    remove(table, loop);
  }

  static void remove(Table& table, const std::shared_ptr<Loop>& loop) {
    std::lock_guard g(table.lock);
    auto& loops = table.loops;
    for (auto it = loops.begin(); it != loops.end(); ++it) {
      if (it->second == loop) {
        loops.erase(it);
        return;
      }
    }
  }

  std::function<double()> delay_;
  std::shared_ptr<Table> table_;
};

}  // namespace q4::threadext
