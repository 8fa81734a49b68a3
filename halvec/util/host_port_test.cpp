/*
 * Runs SplitHostPort over a table of addresses and compares the exact error text, then host and
 * port for the accepted ones. The rows cover both ways of writing a host, the limits of the port
 * range and malformed input.
 */
#include "halvec/util/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace halvec {
namespace {

struct Case {
  const char* addr;
  std::uint16_t minPort;
  const char* host;  // what is wanted when error is empty
  std::uint16_t port;
  const char* error;  // empty: accepted
};

TEST(SplitHostPort, Table) {
  // 080 is read as decimal 80, not as octal. 18446744073709551617 is 2^64 + 1: a parse that
  // wrapped around in 64 bits would take it for port 1 and accept it.
  const Case cases[] = {
      {"127.0.0.1:1935", 1, "127.0.0.1", 1935, ""},
      {":8080", 1, "", 8080, ""},
      {"localhost:1", 1, "localhost", 1, ""},
      {"origin.example:65535", 1, "origin.example", 65535, ""},
      {"[::1]:2019", 1, "::1", 2019, ""},
      {"[fe80::1%eth0]:80", 1, "fe80::1%eth0", 80, ""},
      {"[]:80", 1, "", 80, ""},
      {"127.0.0.1:080", 1, "127.0.0.1", 80, ""},
      {"127.0.0.1:0", 0, "127.0.0.1", 0, ""},
      {"127.0.0.1:0", 1, "", 0, "port 0 is not a number from 1 to 65535"},
      {"127.0.0.1:99999", 1, "", 0, "port 99999 is not a number from 1 to 65535"},
      {"127.0.0.1:65536", 0, "", 0, "port 65536 is not a number from 0 to 65535"},
      {"127.0.0.1:18446744073709551617", 1, "", 0, "port 18446744073709551617 is not a number from 1 to 65535"},
      {":-1", 1, "", 0, "port -1 is not a number from 1 to 65535"},
      {":+80", 1, "", 0, "port +80 is not a number from 1 to 65535"},
      {": 80", 1, "", 0, "port  80 is not a number from 1 to 65535"},
      {":80x", 1, "", 0, "port 80x is not a number from 1 to 65535"},
      {":http", 1, "", 0, "port http is not a number from 1 to 65535"},
      {"", 1, "", 0, "missing port in address"},
      {"127.0.0.1", 1, "", 0, "missing port in address"},
      {"127.0.0.1:", 1, "", 0, "missing port in address"},
      {"::1", 1, "", 0, "missing port in address"},
      {"::1:1935", 1, "", 0, "missing port in address"},
      {"[::1]", 1, "", 0, "missing port in address"},
      {"[::1]:", 1, "", 0, "missing port in address"},
      {"[::1", 1, "", 0, "missing ']' in address"},
      {"[::1]x:80", 1, "", 0, "unexpected text after ']' in address"},
      {"a]:80", 1, "", 0, "unexpected bracket in address"},
      {"[a[b]:80", 1, "", 0, "unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = SplitHostPort(c.addr, c.minPort);
    // Success is turned into the empty string, so this one comparison catches a wrong error text,
    // an unexpected failure and an unexpected success. Host and port of a refused address are not
    // compared.
    EXPECT_EQ(err ? std::string(err.Text()) : "", c.error) << c.addr;
    if (err) continue;
    EXPECT_EQ(hp.Host, c.host) << c.addr;
    EXPECT_EQ(hp.Port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace halvec
