#include "halvec/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace halvec {
namespace {

struct LogState {
  std::mutex mu;  // serialises whole lines and guards output / pendingOutput
  std::shared_ptr<Writer> output;
  std::shared_ptr<Writer> pendingOutput;  // a restore asked for while a line is written
};

LogState& state() {
  static LogState* s = [] {
    auto* st = new LogState;
    st->output = Stderr();
    return st;
  }();
  return *s;
}

}  // namespace

Error ConsoleWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error LogWriter::Write(std::string_view line) {
  if (writer_->Write(line)) {
    // The logger's lock is held: the restore takes effect after this line.
    state().pendingOutput = origin_;
  }
  return origin_->Write(line);
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<ConsoleWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static auto w = std::make_shared<ConsoleWriter>(STDERR_FILENO);
  return w;
}

void SetLogOutput(std::shared_ptr<Writer> w) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.output = std::move(w);
}

std::shared_ptr<Writer> LogOutput() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.output;
}

void AddWriter(std::shared_ptr<Writer> writer) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.output = std::make_shared<LogWriter>(std::move(writer), s.output);
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080 to U+009F) in UTF-8: terminals take U+009B as
      // the start of an escape sequence, as they take ESC [.
      out += "\\u00";
      const auto d = static_cast<unsigned char>(text[++i]);
      out.push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string LogPrefix() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  // Messages carry text from peers (stream names, commands): a line break inside
  // one would forge a log line of its own, and an escape sequence would drive
  // the operator's terminal or the log page, so every control byte is written
  // escaped. Only the final line break stays.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendEscaped(line, message);
  line.push_back('\n');
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto out = s.output;  // a tee may swap the output while it writes
  out->Write(line);
  if (s.pendingOutput) {
    s.output = std::move(s.pendingOutput);
    s.pendingOutput.reset();
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

void ConsoleLine(std::string_view text) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  Stdout()->Write(text);
}

bool MayBeError(const Error& info) {
  if (!info) return false;
  LogLine(info.Text());
  return true;
}

}  // namespace halvec
