#include "brel-idl/lib/debug.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>

#include "base/strings.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"

namespace q4::debug {
namespace {

// The locks of the logging core. They need no construction and are never
// destroyed, so that the fork handlers below can take them from load time on.
constinit std::mutex levels_lock;  // the threshold and the disabled pairs
constinit std::mutex names_lock;   // the set of logger names
constinit std::mutex host_lock;    // the host-name cache
static_assert(std::is_trivially_destructible_v<std::mutex>, "the locks must outlive exit");

// A fork waits until no other thread holds a lock of the logging path, and
// the child finds them all free: a child (of daemonize, of double_fork) logs
// at once, whatever the parent's other threads were logging. None of these
// locks is held while a line is written, so no fork waits for a line that
// cannot go out (a full pipe on standard output, a blocking line writer).
//
// The locks of the logging path, and what runs while each is held:
//  - the utility libraries' front end's locks (stdext's hooks.cpp): finding
//    or making the logger of a report and formatting or copying its line. The
//    line is written once they are released, through this core once
//    init_logs has run.
//  - levels_lock, names_lock: reading and changing their sets; nothing else.
//  - host_lock: gethostname, the making of the exception when it fails (which
//    captures frames but never symbolises them) and backtrace::set_my_name
//    (which takes no lock).
//  - the system-log connection's lock (syslog.cpp): the non-blocking calls
//    of one record (and of the rest of one partly sent, and of the count of
//    those lost) and the reading of the local time; nothing of the program.
//    A record that waits for room waits with it released.
//  - the symboliser's lock (backtrace/lib/symbolise.cpp): the queries of the
//    debug information; it never logs.
// No code takes one of these while it holds another of another library: a
// line is built under the core's locks one at a time and written after they
// are released, a front-end line goes through the core after the front end's
// locks are released, and a backtrace is symbolised before the lines that
// show it are logged (the line writer, which may fork, log or report, and the
// symboliser never run under a logging lock). The handlers take them callers
// before callees: the front end, then the core (levels, names, host), then
// the connection, then the symboliser. pthread_atfork runs the prepare
// handlers last registered first and the others in the order registered, and
// constructors run in the order of their priority whatever the order of
// linking, so the symboliser registers at priority 101, the connection at
// 102, the core at 103 and the front end at 104.
// (Registration fails only for want of memory; a child of a fork made while
// a thread logs could then hang at its first line.)
[[gnu::constructor(103)]] void register_fork_handlers() {
  auto release = [] {
    host_lock.unlock();
    names_lock.unlock();
    levels_lock.unlock();
  };
  (void)::pthread_atfork(
      [] {
        levels_lock.lock();
        names_lock.lock();
        host_lock.lock();
      },
      release, release);
}

// Threshold and disabled (logger name, level) pairs. The threshold and
// whether any pair is disabled are also kept in atomics, changed under
// levels_lock, so that a line needs the lock only when some pair is disabled.
struct levels {
  level threshold = level::debug;                    // guarded by levels_lock
  std::set<std::pair<std::string, level>> disabled;  // guarded by levels_lock
  std::atomic<level> threshold_now{level::debug};
  std::atomic<bool> any_disabled{false};
  // After a change, under levels_lock.
  void publish() {
    threshold_now.store(threshold);
    any_disabled.store(!disabled.empty());
  }
};

// One log line being assembled: a growable byte buffer. Lines are built in
// a buffer kept by each thread, so that a line costs no allocation once the
// thread has logged a line of its length.
class line_buffer {
 public:
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept { size_ = 0; }

  void append(std::string_view s) {
    reserve(size_ + s.size());
    if (!s.empty()) std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void append(std::size_t n, char c) {
    reserve(size_ + n);
    std::memset(data_.get() + size_, c, n);
    size_ += n;
  }
  void append_decimal(std::int64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    append(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  // Appends the printf rendering of fmt and args; nothing when the format is
  // refused. `args` is left unused (a copy is consumed).
  void vprintf(const char* fmt, va_list args) {
    reserve(size_ + 128);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(data_.get() + size_, capacity_ - size_, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    const auto length = static_cast<std::size_t>(n);
    if (size_ + length >= capacity_) {
      reserve(size_ + length + 1);
      va_copy(copy, args);
      std::vsnprintf(data_.get() + size_, length + 1, fmt, copy);
      va_end(copy);
    }
    size_ += length;
  }
  // Gives back the memory of an unusually long line.
  void trim() noexcept {
    if (capacity_ <= kKept) return;
    data_.reset();
    capacity_ = size_ = 0;
  }

 private:
  static constexpr std::size_t kKept = 64 * 1024;
  void reserve(std::size_t n) {
    if (n < capacity_) return;  // one byte beyond the line stays free for vsnprintf's terminator
    const std::size_t cap = std::max({n + 1, 2 * capacity_, std::size_t{1024}});
    std::unique_ptr<char[]> grown(new char[cap]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = cap;
  }
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A T kept by each thread, made on its first use.
template <class T>
struct per_thread {
  T value;
  static thread_local bool gone;  // set once the thread's T is destroyed
  ~per_thread() { gone = true; }
};
template <class T>
thread_local bool per_thread<T>::gone = false;

// The calling thread's T; null once it is being torn down (a line logged by
// the destructor of another thread-local object).
template <class T>
T* this_thread() noexcept {
  if (per_thread<T>::gone) return nullptr;
  thread_local per_thread<T> p;
  return &p.value;
}

// The calling thread's line buffer. A line logged while the thread is
// already assembling one (a line writer that logs), or once the thread's
// storage is being torn down, gets a buffer of its own.
struct line_slot {
  line_buffer buffer;
  bool busy = false;
};

// Runs f on the calling thread's line buffer, or on a buffer of its own when
// that one is taken or gone.
template <class F>
void with_line_buffer(F&& f) {
  line_slot* slot = this_thread<line_slot>();
  if (slot == nullptr || slot->busy) {
    line_buffer own;
    f(own);
    return;
  }
  struct release {
    line_slot& s;
    ~release() {
      s.busy = false;
      s.buffer.trim();
    }
  } on_exit{*slot};
  slot->busy = true;
  f(slot->buffer);
}

// The calling thread's names and tasks: the latest binding of each hides the
// earlier ones until it is removed. Only the thread itself binds, removes or
// reads them.
struct thread_labels {
  std::vector<std::string> names, tasks;
};

// One kind of label of the calling thread.
using label_list = std::vector<std::string> thread_labels::*;

void push_label(label_list which, std::string label) {
  if (thread_labels* l = this_thread<thread_labels>()) (l->*which).push_back(std::move(label));
}
void pop_label(label_list which) noexcept {
  thread_labels* l = this_thread<thread_labels>();
  if (l != nullptr && !(l->*which).empty()) (l->*which).pop_back();
}
void append_label(label_list which, line_buffer& out) {
  thread_labels* l = this_thread<thread_labels>();
  if (l != nullptr && !(l->*which).empty()) out.append((l->*which).back());
}

// The host name, read on first use and kept until invalidated. A failure to
// read it leaves the cell empty and passes to the reader.
struct hostname_cache {
  std::optional<std::string> value;  // guarded by host_lock

  void append_to(line_buffer& out) {
    std::lock_guard<std::mutex> guard(host_lock);
    if (!value) value = fill();
    out.append(*value);
  }
  void invalidate() {
    std::lock_guard<std::mutex> guard(host_lock);
    value.reset();
  }
  static std::string fill() {
    char buf[256];
    check_syscall("gethostname", "", [&] { return ::gethostname(buf, sizeof buf); });
    buf[sizeof buf - 1] = '\0';
    std::string host(buf);
    backtrace::set_my_name(std::string(program_invocation_short_name) + " @ " + host);
    return host;
  }
};

struct names {
  std::set<std::string> all;  // guarded by names_lock
};

struct state {
  levels level_state;
  std::atomic<facility> current_facility{facility::daemon};
  std::atomic<bool> echo{false};
  hostname_cache host;
  names logger_names;
  std::atomic<line_writer> writer{nullptr};
};

// Never destroyed: detached threads may still log while the process exits.
state& st() {
  static state* s = new state;
  return *s;
}

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

void write_out(facility f, level l, std::string_view line) {
  if (line_writer w = st().writer.load()) {
    w(f, l, line);
  } else {
    syslog::stub_syslog(f, l, line);
  }
}

// The line the calling thread holds back (see Logger::debug_text_held).
struct held_line {
  line_buffer text;
  facility f = facility::daemon;
  level l = level::debug;
  bool present = false;
};

// Writes the calling thread's held line, if any.
void write_held() {
  held_line* h = this_thread<held_line>();
  if (h == nullptr || !h->present) return;
  h->present = false;  // a line writer that logs finds nothing held
  write_out(h->f, h->l, h->text.view());
  h->text.trim();
}

// Every line of a thread goes out after the line the thread holds.
void write_line(facility f, level l, std::string_view line) {
  write_held();
  write_out(f, l, line);
}

// "[<time><word>|<host>|<thread id> <thread name>|<task>|<logger>] ".
void append_head(line_buffer& line, bool include_time, std::string_view name, std::string_view word) {
  line.append("[");
  if (include_time) line.append(gettimestring());
  if (word.size() < 5) line.append(5 - word.size(), ' ');
  line.append(word);
  line.append("|");
  st().host.append_to(line);
  line.append("|");
  line.append_decimal(get_thread_id());
  line.append(" ");
  append_label(&thread_labels::names, line);
  line.append("|");
  append_label(&thread_labels::tasks, line);
  line.append("|");
  line.append(name);
  line.append("] ");
}

// Prints the timed form of a line on standard output when echo is on.
void echo_line(std::string_view name, std::string_view word, std::string_view message) {
  if (!st().echo.load()) return;
  const std::string timed = format(true, name, word, message) + "\n";
  std::fwrite(timed.data(), 1, timed.size(), stdout);
  std::fflush(stdout);
}

// Writes one line whose message `render` appends, without filtering it: the
// untimed line under the current facility, and the timed one on standard
// output when echo is on. The line is assembled once, in the thread's buffer.
template <class Render>
void write_log(std::string_view name, level l, std::string_view word, Render&& render) {
  with_line_buffer([&](line_buffer& line) {
    line.clear();
    append_head(line, false, name, word);
    const std::size_t message_at = line.size();
    render(line);
    echo_line(name, word, line.view().substr(message_at));
    write_line(get_facility(), l, line.view());
  });
}

std::string audit_line(const std::string& name, bool raw, std::string message) {
  std::string line = raw ? std::move(message) : format(true, name, "audit", message);
  write_line(facility::local6, level::info, line);
  return line;
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {
  auto& n = st().logger_names;
  std::lock_guard<std::mutex> guard(names_lock);
  n.all.insert(name_);
}

Logger Make(std::string name) { return Logger(std::move(name)); }

void Logger::output(level l, const char* word, const char* fmt, va_list args) const {
  // Rendering has no effect of its own, so a dropped line is not rendered.
  if (is_disabled(name_, l)) return;
  write_log(name_, l, word, [&](line_buffer& line) { line.vprintf(fmt, args); });
}

void Logger::debug_text(std::string_view message) const {
  if (is_disabled(name_, level::debug)) return;
  message = message.substr(0, message.find('\0'));
  write_log(name_, level::debug, "debug", [message](line_buffer& line) { line.append(message); });
}

void Logger::debug_text_held(std::string_view message) const {
  if (is_disabled(name_, level::debug)) return;
  message = message.substr(0, message.find('\0'));
  write_held();
  held_line* h = this_thread<held_line>();
  if (h == nullptr) {
    debug_text(message);
    return;
  }
  h->text.clear();
  append_head(h->text, false, name_, "debug");
  h->text.append(message);
  h->f = get_facility();
  h->l = level::debug;
  echo_line(name_, "debug", message);
  h->present = true;
}

void write_held_line() { write_held(); }

#define Q4_LEVEL_OP(op, lvl, word)               \
  void Logger::op(const char* fmt, ...) const {  \
    va_list args;                                \
    va_start(args, fmt);                         \
    output(lvl, word, fmt, args);                \
    va_end(args);                                \
  }
Q4_LEVEL_OP(debug, level::debug, "debug")
Q4_LEVEL_OP(warn, level::warning, "warn")
Q4_LEVEL_OP(info, level::info, "info")
Q4_LEVEL_OP(error, level::error, "error")
#undef Q4_LEVEL_OP

std::string Logger::audit(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  return audit_line(name_, false, std::move(message));
}

std::string Logger::audit(audit_form form, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  return audit_line(name_, form == audit_form::raw, std::move(message));
}

void Logger::log_backtrace() const {
  const std::string text = backtrace::to_string_hum(backtrace::raise_point_of(std::current_exception()));
  debug("%s", escaped(text).c_str());
}

void set_level(level l) {
  auto& lv = st().level_state;
  std::lock_guard<std::mutex> guard(levels_lock);
  lv.threshold = l;
  lv.publish();
}

void reset_levels() {
  auto& lv = st().level_state;
  std::lock_guard<std::mutex> guard(levels_lock);
  lv.threshold = level::debug;
  lv.disabled.clear();
  lv.publish();
}

namespace {
constexpr level kSwitchable[] = {level::debug, level::info, level::warning, level::error};

template <class Change>
void change_pairs(const std::string& name, std::optional<level> l, Change change) {
  auto& lv = st().level_state;
  std::lock_guard<std::mutex> guard(levels_lock);
  if (l) {
    change(lv.disabled, std::pair{name, *l});
  } else {
    for (level each : kSwitchable) change(lv.disabled, std::pair{name, each});
  }
  lv.publish();
}
const auto kInsert = [](auto& set, auto pair) { set.insert(std::move(pair)); };
const auto kErase = [](auto& set, const auto& pair) { set.erase(pair); };
}  // namespace

void disable(const std::string& name, std::optional<level> l) { change_pairs(name, l, kInsert); }
void enable(const std::string& name, std::optional<level> l) { change_pairs(name, l, kErase); }
void add_to_stoplist(const std::string& name, level l) { change_pairs(name, l, kInsert); }
void remove_from_stoplist(const std::string& name, level l) { change_pairs(name, l, kErase); }

std::vector<std::pair<std::string, level>> disabled_modules() {
  auto& lv = st().level_state;
  std::lock_guard<std::mutex> guard(levels_lock);
  return {lv.disabled.begin(), lv.disabled.end()};
}

bool is_disabled(const std::string& name, level l) {
  auto& lv = st().level_state;
  if (!lv.any_disabled.load()) return syslog::is_masked(lv.threshold_now.load(), l);
  std::lock_guard<std::mutex> guard(levels_lock);
  if (syslog::is_masked(lv.threshold, l)) return true;
  return lv.disabled.count({name, l}) != 0;
}

void set_facility(facility f) { st().current_facility.store(f); }

facility get_facility() { return st().current_facility.load(); }

void log_to_stdout() { st().echo = true; }

std::vector<std::string> get_all_debug_keys() {
  auto& n = st().logger_names;
  std::lock_guard<std::mutex> guard(names_lock);
  return {n.all.rbegin(), n.all.rend()};
}

void invalidate_hostname_cache() { st().host.invalidate(); }

std::string format(bool include_time, std::string_view name, std::string_view word, std::string_view message) {
  line_buffer line;
  append_head(line, include_time, name, word);
  line.append(message);
  return std::string(line.view());
}

std::string gettimestring_of(std::int64_t seconds, std::int64_t nanoseconds) {
  // Broken down by calendar arithmetic: the C library's gmtime_r takes its
  // time-zone lock, which a fork may leave held in the child.
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d%.2d%.2dT%.2d:%.2d:%.2d.%.3dZ|", static_cast<int>(date.year()),
                static_cast<int>(static_cast<unsigned>(date.month())), static_cast<int>(static_cast<unsigned>(date.day())),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(nanoseconds / 1000000));
  return buf;
}

std::string gettimestring() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return gettimestring_of(now.tv_sec, now.tv_nsec);
}

std::int64_t get_thread_id() noexcept { return backtrace::thread_id(); }

void output_log(const std::string& name, level l, std::string_view word, std::string_view message) {
  if (is_disabled(name, l)) return;
  write_log(name, l, word, [message](line_buffer& line) { line.append(message); });
}

void log_backtrace_exn(const std::exception_ptr& e, level l, std::string_view word, const backtrace::t* recorded) {
  backtrace::is_important(e);
  backtrace::t bt = backtrace::remove(e);
  if (!backtrace::has_table()) {
    // No table to read: prefer what the caller recorded, then the raise point.
    if (recorded && !recorded->empty()) {
      bt = *recorded;
    } else if (auto point = backtrace::raise_point_of(e); !point.empty()) {
      bt = std::move(point);
    }
  }
  output_log("backtrace", l, word, "Raised " + detail::exn_printed(e));
  for (const std::string& piece : split_c('\n', backtrace::to_string_hum(bt))) output_log("backtrace", l, word, piece);
}

void log_backtrace(const std::exception_ptr& e, const backtrace::t& recorded) {
  log_backtrace_exn(e, level::error, "error", &recorded);
}

std::vector<std::string> split_c(char c, std::string_view s) { return xstringext::string::split(c, s); }

void set_line_writer(line_writer writer) noexcept { st().writer.store(writer); }

namespace detail {
void push_task(std::string task) { push_label(&thread_labels::tasks, std::move(task)); }
void pop_task() noexcept { pop_label(&thread_labels::tasks); }
void push_thread_name(std::string name) { push_label(&thread_labels::names, std::move(name)); }
void pop_thread_name() noexcept { pop_label(&thread_labels::names); }
std::string exn_printed(const std::exception_ptr& e) { return exn_text(e); }
}  // namespace detail

}  // namespace q4::debug
