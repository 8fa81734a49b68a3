// halvec: a live audio/video streaming server in one console process.

#include <signal.h>

#include <cstring>
#include <string>

#include "halvec/index.h"
#include "halvec/logger.h"
#include "halvec/net/io.h"

int main(int argc, char** argv) {
  std::string configFile = "config.toml";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--c") && i + 1 < argc) {
      configFile = argv[++i];
    } else if (a.rfind("-c=", 0) == 0 || a.rfind("--c=", 0) == 0) {
      configFile = a.substr(a.find('=') + 1);
    } else if (a == "-h" || a == "-help" || a == "--help") {
      halvec::ConsoleLine("Usage of halvec:\n  -c string\n    \tconfigFile (default \"config.toml\")\n");
      return 0;
    }
  }
  // Sockets report a closed peer as an error; the process must not die of it.
  ::signal(SIGPIPE, SIG_IGN);

  halvec::SetLogOutput(halvec::Stdout());
  if (halvec::Error err = halvec::Run(configFile)) {
    // A process that cannot read its configuration would serve nothing.
    halvec::Fatal("{}", err.Text());
  }
  halvec::RunIoThreads();
  return 0;
}
