/*
 * Checks the rules behind the request guards directly, without a server or the handlers that wrap
 * them. Tables of cases cover which Host values a server accepts, which configured names are
 * valid, and which combinations of request headers count as coming from another site.
 */
#include "plugins/gateway/request_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvec::gateway {
namespace {

TEST(HostNames, AnswersOnlyToItsOwnNames) {
  struct Case {
    const char* listen;
    const char* host;  // a Host header's value
    bool allowed;
  };
  // Upper case, a trailing dot and brackets are there on purpose: the constructor reduces these
  // entries to "media.example" and "fd00::9" before anything is compared.
  const std::vector<std::string> hosts = {"halvec.example", "Media.Example.", "10.0.0.9", "[fd00::9]"};
  const Case cases[] = {
      {"127.0.0.1:8000", "127.0.0.1:8000", true},
      {"127.0.0.1:8000", "127.0.0.1", true},
      {"127.0.0.1:8000", "127.1.2.3:8000", true},  // all of 127/8 is loopback
      {"127.0.0.1:8000", "[::1]:8000", true},
      {"127.0.0.1:8000", "[::ffff:127.0.0.1]:8000", true},
      {"127.0.0.1:8000", "localhost:8000", true},
      {"127.0.0.1:8000", "LocalHost.:8000", true},
      {"127.0.0.1:8000", "halvec.example:8000", true},
      {"127.0.0.1:8000", "HALVEC.EXAMPLE", true},
      {"127.0.0.1:8000", "media.example:443", true},
      {"127.0.0.1:8000", "10.0.0.9:8000", true},
      {"127.0.0.1:8000", "[fd00:0::9]:8000", true},  // the same address, written otherwise
      {"127.0.0.1:8000", "rebound.example:8000", false},
      {"127.0.0.1:8000", "halvec.example.evil.example:8000", false},
      {"127.0.0.1:8000", "localhost.evil.example", false},
      {"127.0.0.1:8000", "192.168.1.5:8000", false},
      {"127.0.0.1:8000", "", false},
      {"127.0.0.1:8000", "::1", false},  // a bare IPv6 address is no Host
      {"127.0.0.1:8000", "[::1", false},
      {"192.168.1.5:8000", "192.168.1.5:8000", true},
      {"192.168.1.5:8000", "192.168.1.6:8000", false},
      {"box.lan:8000", "BOX.lan:8000", true},
      {":8000", "192.168.1.5:8000", true},  // on every interface: every address of the machine
      {":8000", "[fe80::1]:8000", true},
      {":8000", "rebound.example:8000", false},
      {"0.0.0.0:8000", "192.168.1.5", true},
      {"[::]:8000", "192.168.1.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.host);
    EXPECT_EQ(HostNames(c.listen, hosts).Allows(c.host), c.allowed);
  }
}

TEST(CheckHostName, TakesBareNamesAndAddresses) {
  // An empty second string means that no error is expected. "fd00::9" passes although a colon is
  // not allowed in a name, because addresses are recognised before the characters are checked. The
  // messages quote the entry as it was written.
  const std::pair<const char*, const char*> cases[] = {
      {"halvec.example", ""},
      {"Media-1.example.", ""},
      {"10.0.0.9", ""},
      {"fd00::9", ""},
      {"[fd00::9]", ""},
      {"", "a name in it is empty"},
      {"halvec.example:8000", "\"halvec.example:8000\" is no host name: write the name alone, without scheme or port"},
      {"http://halvec.example",
       "\"http://halvec.example\" is no host name: write the name alone, without scheme or port"},
      {"a b", "\"a b\" is no host name: write the name alone, without scheme or port"},
      {"*", "\"*\" is no host name: write the name alone, without scheme or port"},
  };
  for (const auto& [name, error] : cases) EXPECT_EQ(std::string(CheckHostName(name).Text()), error) << name;
}

TEST(CrossSite, TheBrowsersWordOrTheOriginDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    bool cross;
  };
  const Case cases[] = {
      {"no browser headers (curl, scripts)", {{"Host", "127.0.0.1:8000"}}, false},
      {"same origin", {{"Host", "127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", {{"Host", "127.0.0.1:8000"}, {"Sec-Fetch-Site", "none"}}, false},
      {"cross-site", {{"Host", "127.0.0.1:8000"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site is another origin too", {{"Host", "127.0.0.1:8000"}, {"sec-fetch-site", "Same-Site"}}, true},
      {"own origin", {{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8000"}}, false},
      {"own origin in other letters", {{"Host", "LocalHost:8000"}, {"Origin", "http://localhost:8000"}}, false},
      {"origin behind a proxy", {{"Host", "media.example"}, {"Origin", "https://media.example"}}, false},
      {"other origin", {{"Host", "127.0.0.1:8000"}, {"Origin", "http://elsewhere.example"}}, true},
      {"other port", {{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8001"}}, true},
      {"null origin", {{"Host", "127.0.0.1:8000"}, {"Origin", "null"}}, true},
      {"origin without host", {{"Origin", "http://127.0.0.1:8000"}}, true},
      {"an origin outranks same-origin",
       {{"Host", "127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://elsewhere.example"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    // Only the row's headers are set, since CrossSite reads nothing else of the request.
    for (const auto& [k, v] : c.headers) r.Header.insert(k, v);
    EXPECT_EQ(CrossSite(r), c.cross);
  }
}

}  // namespace
}  // namespace halvec::gateway
