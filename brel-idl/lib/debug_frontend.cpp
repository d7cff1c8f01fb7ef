// The route from the logging front-end (spdlog) into `output_log`.
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "brel-idl/lib/debug.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"

namespace q4::debug {
namespace {

struct routed {
  level l;
  const char* word;
};

routed route_of(spdlog::level::level_enum front) {
  switch (front) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return {level::error, "error"};
    case spdlog::level::warn:
      return {level::warning, "warn"};
    case spdlog::level::info:
      return {level::info, "info"};
    default:
      return {level::debug, "debug"};
  }
}

// Passes each report's bare message (no pattern, no header) to output_log
// under the reporting logger's name, once the front end's lock is released
// (logs::defer_write): the line goes through this core, its echo and the line
// writer, none of which runs under a lock a fork handler takes. Holds no lock
// of its own.
class route_sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    logs::defer_write([r = route_of(msg.level), name = std::string(msg.logger_name.data(), msg.logger_name.size()),
                       message = std::string(msg.payload.data(), msg.payload.size())] {
      output_log(name, r.l, r.word, message);
    });
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

void init_logs() {
  auto sink = std::make_shared<route_sink>();
  auto install = [&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->sinks().clear();
    logger->sinks().push_back(sink);
  };
  install(spdlog::default_logger());
  spdlog::apply_all(install);
  spdlog::set_level(spdlog::level::warn);
}

}  // namespace q4::debug
