#include "message-switch/switch/stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exn.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/connection.h"
#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::message_switch_stand_in {

namespace {

namespace proto = message_switch_core::protocol;
using proto::in::t;
using Clock = std::chrono::steady_clock;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Queue {
  bool persistent = false;
  std::int64_t owner = 0;  // connection of a transient queue
  std::vector<std::pair<proto::message_id, proto::entry::t>> entries;  // in sequence order
};

// A Transfer waiting for messages. A Send to one of its queues claims it and
// writes its answer on its connection, so that the answer leaves without
// waking the waiting thread first; that thread waits on its socket and, once
// woken, only for the writing to end. Fields guarded by the switch's lock.
struct Waiter {
  const std::vector<std::string>* queues = nullptr;
  std::int64_t from = 0;
  message_switch_unix::protocol_unix::Connection* connection = nullptr;
  bool close = false;  // its answer says that the connection ends
  std::condition_variable cv;
  bool claimed = false;    // a Send answers it
  bool delivered = false;  // that answer is written (or failed)
};

struct Fault {
  std::string kind;
  std::int64_t count = 0;
  std::string word;
  std::string who;  // prefix of the login token of the connections hit
};

class Switch {
 public:
  explicit Switch(Options o) : opt_(std::move(o)), instance_(std::to_string(now_s()) + "." + std::to_string(::getpid())) {
    start_ = now_s();
    // A write past a file size limit then fails with EFBIG instead of ending
    // the process before the journal is cut back.
    ::signal(SIGXFSZ, SIG_IGN);
    load();
    // Message numbers go on from the wall clock when it is ahead of the
    // journal, so that a switch restarted without its state (or with a state
    // whose tail was lost) never gives a number that named another message.
    // The clock does not step back across a restart, an instance gives fewer
    // numbers than microseconds pass, and it stays below 2^53 (until 2255),
    // so numbers read as doubles stay exact.
    seq_ = std::max(seq_, now_us());
    if (opt_.trace_file) trace_ = std::fopen(opt_.trace_file->c_str(), "a");
  }

  [[noreturn]] void run() {
    bind_socket();
    for (std::int64_t id = 1;; ++id) {
      const int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (const int ms = remove_ms_.exchange(0); ms > 0) {
          listen_fd_ = -1;
          listening_.reset();
          ::unlink(opt_.socket_path.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          bind_socket();
        }
        continue;
      }
      std::thread([this, fd, id] { serve(unixext::Fd(fd), id); }).detach();
    }
  }

 private:
  // Only the accepting thread replaces the socket; listen_fd_ mirrors its
  // number for the administrative path, which shuts it down.
  void bind_socket() {
    listening_ = unixext::unix_listen(opt_.socket_path, 128, unixext::Existing::replace);
    listen_fd_ = listening_.get();
  }

  // --- persistence: a journal of one JSON value per line -----------------
  // ["Create", q] | ["Destroy", q] | ["Send", [id, entry]] | ["Ack", id]
  // A line without its line feed (a write cut by a crash) is cut off the file
  // before anything is appended to it; a whole line that does not read (one
  // that an earlier version appended to a cut line) is reported and skipped.
  void load() {
    if (!opt_.state_file) return;
    journal_ = unixext::Fd(::open(opt_.state_file->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (journal_.get() < 0) throw Unix_error(errno, "open", *opt_.state_file);
    const std::string text = unixext::try_read_string(std::nullopt, journal_.get());
    const auto end = text.rfind('\n');
    journal_size_ = static_cast<off_t>(end == std::string::npos ? 0 : end + 1);
    if (static_cast<std::size_t>(journal_size_) < text.size()) {
      std::fprintf(stderr, "q4-switch: %s: its last line is cut short (%zu bytes): cut off\n",
                   opt_.state_file->c_str(), text.size() - static_cast<std::size_t>(journal_size_));
      if (::ftruncate(journal_.get(), journal_size_) != 0) throw Unix_error(errno, "ftruncate", *opt_.state_file);
    }
    std::size_t number = 0;
    for (std::size_t from = 0; from < static_cast<std::size_t>(journal_size_);) {
      const auto eol = text.find('\n', from);
      const std::string_view line(text.data() + from, eol - from);
      from = eol + 1;
      ++number;
      try {
        replay(line);
      } catch (...) {
        std::fprintf(stderr, "q4-switch: %s: line %zu does not read, skipped: %s\n", opt_.state_file->c_str(),
                     number, current_exn_text().c_str());
      }
    }
  }

  void replay(std::string_view line) {
    const auto v = jsonrpc::of_string(std::string(line));
    const auto& op = v.as_enum().at(0).as_string();
    const auto& arg = v.as_enum().at(1);
    if (op == "Create") {
      queues_[arg.as_string()].persistent = true;
    } else if (op == "Destroy") {
      queues_.erase(arg.as_string());
    } else if (op == "Send") {
      auto entries = proto::queue_contents_of_rpc(rpc::Value::Enum({arg}));
      seq_ = std::max(seq_, entries[0].first.second);
      const auto it = queues_.find(entries[0].first.first);
      if (it != queues_.end()) it->second.entries.push_back(std::move(entries[0]));
    } else if (op == "Ack") {
      const auto id = proto::message_id_of_rpc(arg);
      const auto it = queues_.find(id.first);
      if (it != queues_.end()) std::erase_if(it->second.entries, [&](const auto& e) { return e.first == id; });
    } else {
      failwith("unknown record " + std::string(op));
    }
  }

  // With m_ held: appends a record in one write(2), before the change it
  // records is answered. A record not written whole is cut off again and the
  // switch stops, so that it never answers for a change it did not keep.
  void record(const char* op, rpc::Value arg) {
    if (journal_.get() < 0) return;
    const std::string line = jsonrpc::to_string(rpc::Value::Enum({rpc::Value::String(op), std::move(arg)})) + "\n";
    const ssize_t n = ::write(journal_.get(), line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
      journal_size_ += n;
      return;
    }
    const int e = n < 0 ? errno : 0;
    const int cut = ::ftruncate(journal_.get(), journal_size_);
    std::fprintf(stderr, "q4-switch: %s: a record of %zu bytes was not written whole (%zd written%s%s)%s: stopping\n",
                 opt_.state_file->c_str(), line.size(), n, e ? ": " : "", e ? std::strerror(e) : "",
                 cut == 0 ? ", cut off" : ", and could not be cut off");
    std::fflush(nullptr);
    ::_exit(1);
  }

  // --- positions ---------------------------------------------------------
  std::int64_t position_of(const std::optional<std::string>& from) const {
    if (!from) return 0;
    const auto colon = from->rfind(':');
    if (colon == std::string::npos || from->substr(0, colon) != instance_) return 0;
    return parse_int64(from->substr(colon + 1)).value_or(0);
  }

  // --- one connection ----------------------------------------------------
  void serve(unixext::Fd fd, std::int64_t id) {
    message_switch_unix::protocol_unix::Connection c(std::move(fd));
    std::optional<std::string> token;  // once logged in
    try {
      while (auto line = c.read_line()) {
        const auto sp1 = line->find(' ');
        const auto sp2 = line->find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) break;
        const std::string method = line->substr(0, sp1);
        const std::string path = line->substr(sp1 + 1, sp2 - sp1 - 1);
        std::int64_t length = 0;
        for (auto h = c.read_line(); h && !h->empty(); h = c.read_line()) {
          const auto colon = h->find(':');
          if (colon != std::string::npos && lowercase_ascii(h->substr(0, colon)) == "content-length") {
            std::string value = h->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            length = parse_int64(value).value_or(0);
          }
        }
        auto body = c.read_exactly(static_cast<std::size_t>(length));
        if (!body) break;
        if (!answer(c, id, token, method, path, *body)) break;
      }
    } catch (...) {
    }
    std::lock_guard g(m_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      it = (!it->second.persistent && it->second.owner == id) ? queues_.erase(it) : std::next(it);
    }
  }

  // One line of the trace file, if there is one.
  void trace(std::int64_t id, const std::string& method, const std::string& path, const std::string& body) {
    if (!trace_) return;
    std::lock_guard g(trace_lock_);
    const bool show = !body.empty() && body.find('\n') == std::string::npos;
    std::fprintf(trace_, "%lld %s %s%s%s\n", static_cast<long long>(id), method.c_str(), path.c_str(), show ? " " : "",
                 show ? body.c_str() : "");
    std::fflush(trace_);
  }

  // With `close`, the answer says that the connection ends after it.
  static void reply(message_switch_unix::protocol_unix::Connection& c, int status, const std::string& body,
                    bool close = false) {
    c.write("HTTP/1.1 " + message_switch_core::connection::string_of_status(status) +
            "\r\ncontent-length: " + std::to_string(body.size()) + (close ? "\r\nconnection: close" : "") +
            "\r\n\r\n" + body);
  }

  // Carries out one request; false when the connection is to be dropped. The
  // trace line is written once the request's fault is taken.
  bool answer(message_switch_unix::protocol_unix::Connection& c, std::int64_t id, std::optional<std::string>& token,
              const std::string& method, const std::string& path, const std::string& body) {
    std::optional<t> command;
    try {
      command = proto::in::of_request(body, method == "POST" ? proto::Method::POST : proto::Method::GET, path);
    } catch (...) {
    }
    if (!command || (method != "GET" && method != "POST")) {
      trace(id, method, path, body);
      reply(c, 404, "");
      return true;
    }
    const auto* login = std::get_if<proto::in::Login>(&*command);
    const std::string who = login ? login->token : token.value_or("");
    auto fault = take_fault(path, who);
    trace(id, method, path, body);
    while (fault == "stall") {
      {
        std::unique_lock g(m_);
        const std::int64_t seen = releases_;
        released_.wait(g, [&] { return releases_ != seen; });
      }
      fault = take_fault(path, who);
    }
    const bool close = fault == "close";
    if (close) fault.reset();
    if (fault) {
      if (*fault == "drop") return false;
      if (*fault == "cut") {
        c.write("HTTP/1.1 200 OK\r\ncontent-length: 400\r\n\r\n" + std::string(40, ' '));
        return false;
      }
      if (*fault == "gone") {
        reply(c, 200, jsonrpc::to_string(proto::rpc_of_message_id_opt(std::nullopt)));
      } else if (*fault == "garbage") {
        c.write("garbage\r\n\r\n");
      } else if (*fault == "baddata") {
        reply(c, 200, "not json");
      } else if (*fault == "refused") {
        c.write("HTTP/1.1 500 Internal Server Error\r\ntransfer-encoding: chunked\r\n\r\n"
                "8\r\nrefused \r\n14\r\nby fault injection.\n\r\n0\r\n\r\n");
      } else if (*fault == "notloggedin") {
        const auto [status, text] = proto::out::to_response(proto::out::Not_logged_in{});
        reply(c, status, text);
      } else {
        reply(c, *fault == "notfound" ? 404 : 500, "");
      }
      return true;
    }
    const bool free = std::holds_alternative<proto::in::Login>(*command) ||
                      std::holds_alternative<proto::in::Get>(*command) ||
                      std::holds_alternative<proto::in::Diagnostics>(*command);
    if (!token && !free) {
      const auto [status, text] = proto::out::to_response(proto::out::Not_logged_in{});
      reply(c, status, text, close);
      return !close;
    }
    if (login) token = login->token;
    const auto out = execute(*command, id, c, close);
    if (out) {
      const auto [status, text] = proto::out::to_response(*out);
      reply(c, status, text, close);
    }
    if (std::holds_alternative<proto::in::Shutdown>(*command)) {
      std::fflush(nullptr);
      ::_exit(0);
    }
    return !close;
  }

  std::optional<std::string> take_fault(const std::string& path, const std::string& who) {
    const std::string word = path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
    if (word == "admin") return std::nullopt;
    std::lock_guard g(m_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if ((it->word != "any" && it->word != word) || !who.starts_with(it->who)) continue;
      std::string kind = it->kind;
      if (--it->count <= 0) faults_.erase(it);
      return kind;
    }
    return std::nullopt;
  }

  // With m_ held: the messages of `queues` after position `from`, in sequence order.
  proto::out::transfer messages_after(const std::vector<std::string>& queues, std::int64_t from) const {
    proto::out::transfer answer;
    for (const auto& name : queues) {
      const auto it = queues_.find(name);
      if (it == queues_.end()) continue;
      const auto& entries = it->second.entries;  // in sequence order
      auto e = std::upper_bound(entries.begin(), entries.end(), from,
                                [](std::int64_t f, const auto& x) { return f < x.first.second; });
      for (; e != entries.end(); ++e) answer.messages.emplace_back(e->first, e->second.message);
    }
    std::int64_t last = from;
    for (const auto& [id, m] : answer.messages) last = std::max(last, id.second);
    std::sort(answer.messages.begin(), answer.messages.end(),
              [](const auto& a, const auto& b) { return a.first.second < b.first.second; });
    answer.next = instance_ + ":" + std::to_string(last);
    return answer;
  }

  // With m_ held: forgets `w` as a waiter of its queues.
  void unregister(Waiter& w) {
    for (const auto& name : *w.queues) {
      for (auto [it, last] = waiters_.equal_range(name); it != last;) {
        it = it->second == &w ? waiters_.erase(it) : std::next(it);
      }
    }
  }

  // Through `g` (holding m_): answers the Transfers waiting on `queue` on
  // their own connections, with m_ released while writing.
  void deliver(const std::string& queue, std::unique_lock<std::mutex>& g) {
    std::vector<std::pair<Waiter*, std::string>> out;
    const auto [first, last] = waiters_.equal_range(queue);
    for (auto it = first; it != last; ++it) {
      Waiter& w = *it->second;
      w.claimed = true;
      out.emplace_back(&w, proto::out::to_response(proto::out::Transfer{messages_after(*w.queues, w.from)}).second);
    }
    for (auto& [w, text] : out) unregister(*w);
    if (out.empty()) return;
    g.unlock();
    for (auto& [w, text] : out) {
      try {
        reply(*w->connection, 200, text, w->close);
        // Ended here: the waiting thread wakes only at the next input.
        if (w->close) w->connection->disconnect();
      } catch (...) {
        // The waiting thread meets the broken connection at its next read.
      }
    }
    g.lock();
    for (auto& [w, text] : out) {
      w->delivered = true;
      w->cv.notify_one();
    }
  }

  // Carries out `command` on connection `conn` (`link`); nullopt when its
  // answer was written already (saying that the connection ends with `close`).
  std::optional<proto::out::t> execute(const t& command, std::int64_t conn,
                                       message_switch_unix::protocol_unix::Connection& link, bool close) {
    namespace in = proto::in;
    namespace out = proto::out;
    std::unique_lock g(m_);
    if (const auto* c = std::get_if<in::CreatePersistent>(&command)) {
      auto& q = queues_[c->name];
      if (!q.persistent) record("Create", rpc::Value::String(c->name));
      q.persistent = true;
      return out::Create{c->name};
    }
    if (const auto* c = std::get_if<in::CreateTransient>(&command)) {
      if (!queues_.count(c->name)) queues_[c->name] = Queue{false, conn, {}};
      return out::Create{c->name};
    }
    if (const auto* c = std::get_if<in::Destroy>(&command)) {
      if (queues_.erase(c->name) > 0) record("Destroy", rpc::Value::String(c->name));
      return out::Destroy{};
    }
    if (const auto* c = std::get_if<in::Send>(&command)) {
      const auto it = queues_.find(c->queue);
      if (it == queues_.end()) return out::Send{std::nullopt};
      const proto::message_id id{c->queue, ++seq_};
      it->second.entries.emplace_back(id, proto::entry::make(now_s(), proto::Anonymous{std::to_string(conn)}, c->message));
      if (it->second.persistent) record("Send", proto::rpc_of_queue_contents({it->second.entries.back()}).as_enum()[0]);
      // Answered before the message is handed to waiting Transfers: the
      // sender has its identifier before the message can be carried out.
      g.unlock();
      try {
        const auto [status, text] = out::to_response(out::Send{id});
        reply(link, status, text, close);
      } catch (...) {
        // The sender is gone; its next read ends the connection.
      }
      g.lock();
      deliver(c->queue, g);
      return std::nullopt;
    }
    if (const auto* c = std::get_if<in::Transfer>(&command)) {
      const std::int64_t from = position_of(c->request.from);
      const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(0.0, c->request.timeout));
      auto answer = messages_after(c->request.queues, from);
      if (!answer.messages.empty() || deadline <= Clock::now()) return out::Transfer{std::move(answer)};
      Waiter me{&c->request.queues, from, &link, close};
      for (const auto& name : c->request.queues) waiters_.emplace(name, &me);
      // Waits on the socket: a Send writes the answer, and the client's next
      // request then wakes this thread, which has nothing else to do with the
      // answer. Input before the answer (a request sent ahead, a hang-up)
      // leaves the rest of the wait to the condition variable.
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || me.claimed) break;
        g.unlock();
        pollfd p{link.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
        g.lock();
        if (ready > 0) break;
      }
      if (!me.cv.wait_until(g, deadline, [&] { return me.claimed; })) {
        unregister(me);
        return out::Transfer{messages_after(c->request.queues, from)};
      }
      me.cv.wait(g, [&] { return me.delivered; });
      return std::nullopt;
    }
    if (const auto* c = std::get_if<in::Ack>(&command)) {
      const auto it = queues_.find(c->id.first);
      if (it != queues_.end()) {
        const auto n = std::erase_if(it->second.entries, [&](const auto& e) { return e.first == c->id; });
        if (n > 0 && it->second.persistent) record("Ack", proto::rpc_of_message_id(c->id));
      }
      return out::Ack{};
    }
    if (const auto* c = std::get_if<in::List>(&command)) {
      proto::queue_list names;
      for (const auto& [name, q] : queues_) {
        if (name.starts_with(c->prefix)) names.push_back(name);
      }
      return out::List{std::move(names)};
    }
    if (std::holds_alternative<in::Diagnostics>(command)) {
      proto::diagnostics::t d{start_, now_s(), {}, {}};
      for (const auto& [name, q] : queues_) {
        (q.persistent ? d.permanent_queues : d.transient_queues).emplace_back(name, proto::diagnostics::queue{std::nullopt, q.entries});
      }
      return out::Diagnostics{std::move(d)};
    }
    if (std::holds_alternative<in::Trace>(command)) return out::Trace{};
    if (const auto* c = std::get_if<in::Get>(&command)) return admin(c->path);
    if (std::holds_alternative<in::Shutdown>(command)) return out::Shutdown{};
    return out::Login{};
  }

  proto::out::t admin(const std::vector<std::string>& p) {
    if ((p.size() == 4 || p.size() == 5) && p[0] == "fault") {
      faults_.push_back(Fault{p[1], parse_int64(p[2]).value_or(1), p[3], p.size() == 5 ? p[4] : ""});
      return proto::out::Get{"ok"};
    }
    if (p.size() == 1 && p[0] == "release") {
      ++releases_;
      released_.notify_all();
      return proto::out::Get{"ok"};
    }
    if (p.size() == 3 && p[0] == "socket" && p[1] == "remove") {
      remove_ms_ = static_cast<int>(parse_int64(p[2]).value_or(1000));
      ::shutdown(listen_fd_.load(), SHUT_RDWR);
      return proto::out::Get{"ok"};
    }
    return proto::out::Get{""};
  }

  Options opt_;
  std::string instance_;
  std::int64_t start_ = 0;
  unixext::Fd listening_;  // used by the accepting thread only
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> remove_ms_{0};
  std::FILE* trace_ = nullptr;
  unixext::Fd journal_;     // the state file, appended to under m_
  off_t journal_size_ = 0;  // its length in whole records, under m_
  std::mutex trace_lock_;  // guards writes to trace_
  std::mutex m_;           // guards queues_, seq_, faults_, releases_, waiters_
  std::multimap<std::string, Waiter*> waiters_;  // waiting Transfers by queue
  std::condition_variable released_;  // releases_ changed
  std::int64_t releases_ = 0;
  std::map<std::string, Queue> queues_;
  std::int64_t seq_ = 0;
  std::vector<Fault> faults_;
};

}  // namespace

void run(const Options& options) {
  // The switch lives until the process ends; its threads refer to it.
  auto* s = new Switch(options);
  s->run();
}

}  // namespace q4::message_switch_stand_in
