/*
 * Starts functions on platform threads, either at once or by way of a set of pending records
 * ordered by start time. Creating a thread, changing the policy and the finishing step of a
 * wrapped thread all go through the same scan, which starts records from the front of the set
 * until the policy refuses one. The helpers that take a State& expect its lock to be held already
 * and do not take it themselves. The rest is blocking waits on time, descriptors, children and
 * signals, which touch none of that state.
 */
#include "stdext/lib/sarn-stdext-threads/thread.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "stdext/lib/sarn-stdext-threads/alarm.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::threadext::thread {

// Serves both as a delay and as a start time, and sorts after every real start time. Code that
// adds a delay to the clock tests for it first.
constexpr double kNoStart = std::numeric_limits<double>::max();

class native {
 public:
  explicit native(std::int64_t id) : id_(id) {}
  // Destroying a joinable std::thread terminates the process, so a thread nobody joined is
  // detached here.
  ~native() {
    if (thread_.joinable()) thread_.detach();
  }
  std::int64_t id() const { return id_; }
  void set(std::thread th) { thread_ = std::move(th); }
  // The lock makes concurrent joiners take turns: the first waits for the thread, the others then
  // find it no longer joinable and return.
  void join() {
    std::lock_guard g(join_lock_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::int64_t id_;
  std::mutex join_lock_;
  std::thread thread_;  // empty for threads this module did not start
};

struct pending_thread {
  double start_time;
  std::int64_t id;
  std::function<void()> f;          // released once started or killed
  std::shared_ptr<native> thread;   // made on first start, never again
  bool killed = false;
};

namespace {

const logs::Source kLog{"threadext", "thread helpers"};

std::atomic<std::int64_t> next_native_id{0};
thread_local std::shared_ptr<native> current;

double now() { return static_cast<double>(std::time(nullptr)); }

// Timed records come first, by start time; ties, including all records without a start time, go by
// sequence number.
struct ByStart {
  bool operator()(const std::shared_ptr<pending_thread>& a, const std::shared_ptr<pending_thread>& b) const {
    if (a->start_time != b->start_time) return a->start_time < b->start_time;
    return a->id < b->id;
  }
};

struct State {
  std::mutex lock;
  policy pol = Start_all{};
  std::atomic<std::int64_t> running{0};
  std::atomic<std::int64_t> pending{0};
  std::set<std::shared_ptr<pending_thread>, ByStart> pending_set;
  std::int64_t counter = 0;
  // Never in the set. With id 0 it sorts after the timed records and before untimed ones numbered
  // from 1, so a search from it finds the first untimed record.
  std::shared_ptr<pending_thread> sentinel =
      std::make_shared<pending_thread>(pending_thread{kNoStart, 0, {}, {}, false});
  std::shared_ptr<pending_thread> marker = sentinel;
  std::int64_t marker_count = std::numeric_limits<std::int64_t>::max();
};

// Never destroyed: detached threads may still use it while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

void run_pendings(State& s);

// Runs f on a new platform thread, followed by the finishing step. Called
// with the module lock held; counts the thread as running. f is taken over
// only once the thread exists: when it cannot be made, f is left as it was
// and Unix_error is raised.
std::shared_ptr<native> start_wrapped(State& s, std::function<void()>& f) {
  auto n = std::make_shared<native>(next_native_id++);
  // Shared between this frame and the new thread, so that the function can be handed back if the
  // thread cannot be made.
  auto work = std::make_shared<std::function<void()>>(std::move(f));
  try {
    n->set(std::thread([n, work]() mutable {
      // Makes self() in the new thread return the same native as the creator's handle.
      current = n;
      try {
        (*work)();
      } catch (const Exit&) {
        return;  // no finishing step
      } catch (...) {
        logs::report(kLog, logs::Level::debug, "thread raised: " + current_exn_text());
      }
      // Dropped before the lock is taken, so that destructors of captured objects triggered here
      // do not run under the module lock.
      work = nullptr;
      try {
        State& st = state();
        std::lock_guard g(st.lock);
        --st.running;
        run_pendings(st);
      } catch (...) {
        logs::warn(kLog, "thread finishing step failed: " + current_exn_text());
      }
    }));
  } catch (const std::system_error& e) {
    f = std::move(*work);
    throw Unix_error(e.code().value(), "pthread_create", "");
  }
  // The new thread may already have finished its function, but its decrement needs the lock held
  // here, so the count cannot drop first.
  ++s.running;
  return n;
}

// When the platform thread cannot be made, the record stays pending with its
// function and the failure passes to the caller.
void run_thread(State& s, const std::shared_ptr<pending_thread>& r) {
  // A start-time alarm still fires for a killed record and ends here. For a record already
  // started, the test below prevents a second start.
  if (r->killed) return;
  if (!r->thread) r->thread = start_wrapped(s, r->f);
  auto it = s.pending_set.find(r);
  // find compares only start time and id, and ids can repeat once the counter wraps, so the
  // pointer confirms that this is the same record.
  if (it != s.pending_set.end() && *it == r) {
    s.pending_set.erase(it);
    --s.pending;
  }
}

std::shared_ptr<pending_thread> first_after(State& s, const std::shared_ptr<pending_thread>& r) {
  auto it = s.pending_set.upper_bound(r);
  return it == s.pending_set.end() ? s.sentinel : *it;
}

// Starts, by force, a thread without a start time when the number of
// pending threads ahead of it has not fallen between two refusals.
void marker_rule(State& s) {
  auto lb = s.pending_set.lower_bound(s.marker);
  auto before = static_cast<std::int64_t>(std::distance(s.pending_set.begin(), lb));
  bool in_set = lb != s.pending_set.end() && *lb == s.marker;
  if (in_set && before >= s.marker_count) {
    auto old = s.marker;
    // The marker moves on before the start, so a start that throws does not leave it on the same
    // record.
    s.marker = first_after(s, old);
    run_thread(s, old);
  } else if (!in_set) {
    s.marker = first_after(s, s.marker);
  }
  s.marker_count = before;
}

// Under Limit a record whose start time has come runs even when max_running is reached; an untimed
// one needs a free place. Under Custom only No_wait lets a record run.
bool allows(State& s, const pending_thread& m) {
  struct Visitor {
    State& s;
    const pending_thread& m;
    bool operator()(const Start_all&) const { return true; }
    bool operator()(const Custom& c) const { return std::holds_alternative<No_wait>(c.g()); }
    bool operator()(const Limit& l) const { return now() >= m.start_time || s.running < l.max_running; }
  };
  return std::visit(Visitor{s, m}, s.pol);
}

// Only the front record is put to the policy. Each successful start removes it from the set, which
// is what ends the loop.
void run_pendings(State& s) {
  while (!s.pending_set.empty()) {
    auto m = *s.pending_set.begin();
    if (!allows(s, *m)) {
      marker_rule(s);
      return;
    }
    run_thread(s, m);
  }
}

double requested_delay(const wait_limit& w) {
  if (std::holds_alternative<No_wait>(w)) return 0;
  if (auto* at_most = std::get_if<Wait_at_most>(&w)) return at_most->seconds;
  return kNoStart;
}

// Zero means start now. Otherwise the shorter of the request and the policy's own wait wins: with
// max_wait 2, a request of 5 or of no limit becomes 2.
double effective_delay(State& s, double requested) {
  if (requested == 0) return 0;
  if (std::holds_alternative<Start_all>(s.pol)) return 0;
  if (auto* c = std::get_if<Custom>(&s.pol)) {
    wait_limit w = c->g();
    if (std::holds_alternative<No_wait>(w)) return 0;
    if (auto* at_most = std::get_if<Wait_at_most>(&w)) return std::min(at_most->seconds, requested);
    return requested;
  }
  const auto& l = std::get<Limit>(s.pol);
  // A free place is not enough: while others are pending, a new thread must not overtake them.
  if (s.running < l.max_running && s.pending_set.empty()) return 0;
  return l.max_wait ? std::min(*l.max_wait, requested) : requested;
}

}  // namespace

t create(std::function<void()> f, wait_limit wait) {
  State& s = state();
  std::lock_guard g(s.lock);
  // Threads already waiting get their chance before the new one is judged.
  run_pendings(s);
  double delay = effective_delay(s, requested_delay(wait));
  if (delay <= 0) return Running{start_wrapped(s, f)};
  auto r = std::make_shared<pending_thread>();
  r->start_time = delay < kNoStart ? now() + delay : kNoStart;
  if (++s.counter == std::numeric_limits<std::int64_t>::max()) s.counter = 0;
  r->id = s.counter;
  r->f = std::move(f);
  s.pending_set.insert(r);
  ++s.pending;
  if (r->start_time < kNoStart) {
    try {
      // The callback takes the module lock, which is held here and is not recursive, so it must
      // not run inside register_ on this thread. It also keeps the record alive.
      alarm::register_(r->start_time, [r] {
        State& st = state();
        std::lock_guard g(st.lock);
        run_thread(st, r);
      });
    } catch (...) {
      // Without its alarm the record would miss its start time, so it is withdrawn before the
      // error reaches the caller.
      s.pending_set.erase(r);
      --s.pending;
      throw;
    }
  }
  return Pending{r};
}

std::int64_t running_threads() { return state().running; }
std::int64_t pending_threads() { return state().pending; }

void set_policy(policy p) {
  State& s = state();
  std::lock_guard g(s.lock);
  s.pol = std::move(p);
  run_pendings(s);
}

t self() {
  // A thread not started here gets a native on first use, kept for its lifetime. Its std::thread
  // is empty, so joining it returns at once.
  if (!current) current = std::make_shared<native>(next_native_id++);
  return Running{current};
}

std::int64_t id(const t& h) {
  if (auto* r = std::get_if<Running>(&h)) return r->thread->id();
  return -std::get<Pending>(h).record->id;
}

void join(const t& h) {
  if (auto* r = std::get_if<Running>(&h)) {
    r->thread->join();
    return;
  }
  const auto& rec = std::get<Pending>(h).record;
  std::shared_ptr<native> n;
  {
    State& s = state();
    std::lock_guard g(s.lock);
    if (!rec->thread) run_thread(s, rec);
    n = rec->thread;
  }
  // Joined after the lock is released: the thread's finishing step needs that lock, and holding it
  // here would deadlock. A killed record leaves n null.
  if (n) n->join();
}

void kill(const t& h) {
  auto* p = std::get_if<Pending>(&h);
  State& s = state();
  std::lock_guard g(s.lock);
  if (!p || p->record->thread) throw Invalid_argument("Thread.kill: not implemented");
  const auto& rec = p->record;
  if (rec->killed) return;
  auto it = s.pending_set.find(rec);
  if (it != s.pending_set.end() && *it == rec) {
    s.pending_set.erase(it);
    --s.pending;
  }
  rec->killed = true;
  // Frees the captures now, since an alarm or a handle may keep the record itself much longer.
  rec->f = nullptr;
}

std::mutex& lock() { return state().lock; }

void exit() { throw Exit{}; }

void delay(double seconds) {
  constexpr const char* kWhat = "Threadext.Thread.delay";
  if (!(unixext::wait_time(seconds, kWhat) > 0)) {
    std::this_thread::yield();
    return;
  }
  // A fixed end keeps interruptions from lengthening the sleep: with 5 seconds asked and a signal
  // after 2, the next round sleeps about 3.
  const double end = unixext::monotonic_time() + seconds;
  for (double left = seconds; left > 0; left = end - unixext::monotonic_time()) {
    const timespec interval = unixext::sleep_interval(left, kWhat);
    ::nanosleep(&interval, nullptr);  // interrupted: sleeps what is left
  }
}

void yield() { std::this_thread::yield(); }

namespace {

// Polls fds until one is ready (true) or `timeout` seconds have passed
// (false; a negative timeout waits without limit). A failing poll raises
// Unix_error(errno, call), EINTR included.
bool poll_within(pollfd* fds, nfds_t n, double timeout, const char* call, const char* what) {
  const double end = unixext::wait_time(timeout, what) < 0 ? std::numeric_limits<double>::infinity()
                                                           : unixext::monotonic_time() + timeout;
  for (;;) {
    const int ms = unixext::poll_timeout(end - unixext::monotonic_time(), what);
    if (check_syscall_once(call, "", [&] { return ::poll(fds, n, ms); }) > 0) return true;
    // Tested after the poll, so a zero timeout still looks at the descriptors once. An infinite
    // end is never reached.
    if (unixext::monotonic_time() >= end) return false;
  }
}

// Waits for `events` on fd; a negative timeout waits without limit.
bool wait_fd(int fd, short events, double timeout, const char* what) {
  pollfd p{fd, events, 0};
  return poll_within(&p, 1, timeout, "poll", what);
}

}  // namespace

Ready select(const std::vector<int>& read, const std::vector<int>& write, const std::vector<int>& except,
             double timeout) {
  constexpr short kAsked[] = {POLLIN, POLLOUT, POLLPRI};
  // Hang-up and error count as ready for reading and writing, since neither call would then block,
  // but not as an exceptional condition.
  constexpr short kReady[] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
  const std::vector<int>* lists[] = {&read, &write, &except};
  std::vector<pollfd> polled;
  for (int k = 0; k < 3; ++k)
    for (int fd : *lists[k]) polled.push_back({fd, kAsked[k], 0});
  poll_within(polled.data(), polled.size(), timeout, "select", "Threadext.Thread.select");
  Ready ready;
  std::vector<int>* out[] = {&ready.read, &ready.write, &ready.except};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k)
    for (int fd : *lists[k]) {
      // Entries were added in this same order, one per list mention, so a descriptor in two lists
      // has two results. After a timeout all revents are 0 and the lists stay empty.
      const short got = polled[i++].revents;
      if (got & POLLNVAL) throw Unix_error(EBADF, "select", "");
      if (got & kReady[k]) out[k]->push_back(fd);
    }
  return ready;
}

std::pair<pid_t, unixext::Process_status> wait_pid(pid_t pid) { return unixext::waitpid(pid); }

namespace {

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : signals)
    check_syscall("sigaddset", std::to_string(s), [&] { return ::sigaddset(&set, s); });
  return set;
}

}  // namespace

std::vector<int> sigmask_(sigmask_command cmd, const std::vector<int>& signals) {
  const int how = cmd == sigmask_command::set_mask ? SIG_SETMASK : cmd == sigmask_command::block ? SIG_BLOCK : SIG_UNBLOCK;
  const sigset_t set = signal_set(signals);
  sigset_t old;
  // The pthread call returns its error number instead of setting errno. Blocking an empty list
  // changes nothing and just reads the mask.
  if (int err = ::pthread_sigmask(how, &set, &old); err != 0) throw Unix_error(err, "pthread_sigmask", "");
  std::vector<int> blocked;
  for (int s = 1; s < NSIG; ++s)
    if (::sigismember(&old, s) == 1) blocked.push_back(s);
  return blocked;
}

int wait_signal(const std::vector<int>& signals) {
  const sigset_t set = signal_set(signals);
  int sig = 0;
  if (int err = ::sigwait(&set, &sig); err != 0) throw Unix_error(err, "sigwait", "");
  return sig;
}

// Without a limit the wait cannot time out, so the result carries nothing and is dropped.
void wait_read(int fd) { wait_fd(fd, POLLIN, -1, "Threadext.Thread.wait_read"); }
void wait_write(int fd) { wait_fd(fd, POLLOUT, -1, "Threadext.Thread.wait_write"); }
bool wait_timed_read(int fd, double timeout) { return wait_fd(fd, POLLIN, timeout, "Threadext.Thread.wait_timed_read"); }
bool wait_timed_write(int fd, double timeout) {
  return wait_fd(fd, POLLOUT, timeout, "Threadext.Thread.wait_timed_write");
}

}  // namespace q4::threadext::thread

namespace q4::threadext {

void keep_alive() {
  for (;;) thread::delay(20000);
}

}  // namespace q4::threadext
