// halvec: a live audio/video streaming server in one console process.

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <string_view>

#include "halvec/base/logger.h"
#include "halvec/index.h"
#include "halvec/net/io.h"
#include "halvec/shutdown.h"
#include "halvec/summary/metrics.h"
#include "halvec/summary/summary.h"

extern const char* const kHalvecVersion;
extern const char* const kHalvecCommit;

namespace {

void usage(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(
      ":\n  -c string\n    \tconfigFile (default \"config.toml\")\n  -version\n    \tprint the version and exit\n");
  halvec::Stderr()->Write(text);
}

[[noreturn]] void badFlag(std::string_view program, std::string_view problem) {
  std::string text(problem);
  text.push_back('\n');
  halvec::Stderr()->Write(text);
  usage(program);
  std::_Exit(2);
}

// SIGTERM and SIGINT stop the server in order; SIGHUP reloads the
// configuration file (and with it the certificates) and the server goes on,
// as it was when the file has faults.
void watchSignals(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (signo == SIGHUP) {
      halvec::Log("SIGHUP received, the server goes on");
      halvec::Reload();
      watchSignals(signals);
      return;
    }
    halvec::Log("{} received, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
    halvec::Shutdown(halvec::kShutdownGrace, [] {
      halvec::Log("server stopped");
      halvec::StopIoThreads();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view program = argc > 0 ? argv[0] : "halvec";
  std::string configFile = "config.toml";
  // Flags as the usual command-line convention has them: -c file, -c=file,
  // with one or two dashes; the first argument that is no flag ends them.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(program);
      return 0;
    }
    if (name == "version" || name == "v") {
      std::printf("halvec %s (commit %s)\n", kHalvecVersion, kHalvecCommit);
      return 0;
    }
    if (name != "c") badFlag(program, std::string("flag provided but not defined: -").append(name));
    if (!hasValue) {
      if (i + 1 >= argc) badFlag(program, "flag needs an argument: -c");
      value = argv[++i];
    }
    configFile = std::string(value);
  }
  // Sockets report a closed peer as an error; the process must not die of it.
  ::signal(SIGPIPE, SIG_IGN);
  halvec::SetBuildInfo(kHalvecVersion, kHalvecCommit);

  halvec::SetLogOutput(halvec::Stdout());
  // A configuration that cannot be read or parsed would leave a process that
  // serves nothing: say why and end. So does a setting that cannot be meant
  // (StartPlugins).
  if (halvec::Error err = halvec::LoadConfig(configFile)) halvec::Fatal("{}", err.Text());
  halvec::Summary().Start();
  // One io_context per CPU the process may use, each on a thread of its own.
  halvec::UseIoContexts(halvec::AllowedCpus());
  boost::asio::signal_set signals(halvec::IoContext(), SIGINT, SIGTERM, SIGHUP);
  watchSignals(signals);
  if (halvec::Error err = halvec::StartPlugins()) halvec::Fatal("{}", err.Text());
  halvec::RunIoThreads();
  std::fflush(nullptr);
  return 0;
}
