#pragma once
// The process-wide log: "YYYY/MM/DD hh:mm:ss message" lines, serialised, with a
// chain of tees in front of the console for extra writers.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "halvec/base/error.h"

namespace halvec {

// A destination of whole log lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard output or standard error).
class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override;

 private:
  int fd_;
};

// A tee: each line goes to `Writer` first, then to `origin`. When `Writer`
// fails, the log output is set back to `origin` once the current line is done.
class LogWriter : public Writer {
 public:
  LogWriter(std::shared_ptr<halvec::Writer> writer, std::shared_ptr<halvec::Writer> origin)
      : writer_(std::move(writer)), origin_(std::move(origin)) {}
  Error Write(std::string_view line) override;

 private:
  std::shared_ptr<halvec::Writer> writer_;
  std::shared_ptr<halvec::Writer> origin_;
};

// The console writers the log starts with and switches between.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Replaces the log output (standard error while the program initialises).
void SetLogOutput(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> LogOutput();

// Puts a tee with `writer` in front of the current log output.
void AddWriter(std::shared_ptr<Writer> writer);

// Writes one line: the local date and time, a blank, the message, and a line
// break if the message has none.
void LogLine(std::string_view message);

// Writes a fatal line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes straight to standard output, bypassing the log (no date and time).
void ConsoleLine(std::string_view text);

// Logs the error's text when there is one; returns whether there was.
bool MayBeError(const Error& info);

// "YYYY/MM/DD hh:mm:ss " for the current local time.
std::string LogPrefix();
// Appends text with every control byte escaped: \n, \r and \t by name, the
// other C0 bytes and DEL as \xHH, a UTF-8 C1 control as \u00HH.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace halvec
