/*
 * Keeps one process-wide map from exact path to handler and serves requests out of it. A request
 * whose path differs from its CleanPath form is redirected; otherwise its handler is copied out
 * under the mutex and run after the lock is released. The action set is a second index over the
 * same paths, so registering and removing a route update both under one lock.
 */
#include "halvec/net/http_routes.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <map>
#include <mutex>
#include <set>

namespace halvec::http {

namespace urls = boost::urls;

namespace {

struct RouteTable {
  std::mutex mu;  // guards routes and actions
  std::map<std::string, Handler, std::less<>> routes;
  std::set<std::string, std::less<>> actions;  // the paths of HandleAction
};

// Allocated once and never deleted, so the table can still be used while static objects are
// destroyed at exit.
RouteTable& routeTable() {
  static RouteTable* t = new RouteTable();
  return *t;
}

// What a path in a Location header keeps as it is; every other byte is %XX.
constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + urls::grammar::lut_chars("$&+,/:;=@");

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view p) { return urls::encode(p, kPathChars); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> serveRoutes(Response& w, Request& r) {
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      // r.Path is decoded, so it is escaped again: "/a b/./c" is cleaned to "/a b/c" and sent as
      // "/a%20b/c". The query was never decoded and is appended as it came.
      std::string loc = escapePath(clean);
      if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
      w.Set("Location", loc);
      if (r.Method == "GET" || r.Method == "HEAD") {
        w.Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        co_await w.Write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
      } else {
        w.WriteHeader(301);
      }
      co_return;
    }
  }
  Handler h;
  {
    auto& t = routeTable();
    std::lock_guard lk(t.mu);
    auto it = t.routes.find(r.Path);
    if (it == t.routes.end()) it = t.routes.find(std::string_view("/"));
    // A copy, so that no lock is held across the co_await below and RemoveRoute cannot destroy a
    // handler that is running.
    if (it != t.routes.end()) h = it->second;
  }
  if (!h) {
    w.Set("X-Content-Type-Options", "nosniff");
    co_await Reply(w, 404, "404 page not found\n", "text/plain; charset=utf-8");
    co_return;
  }
  co_await h(w, r);
}

}  // namespace

void HandleFunc(std::string path, Handler h) {
  auto& t = routeTable();
  std::lock_guard lk(t.mu);
  // Clears the mark of an earlier HandleAction. It has to precede the next line, which moves path
  // away.
  t.actions.erase(path);
  t.routes[std::move(path)] = std::move(h);
}

void HandleAction(std::string path, Handler h) {
  auto& t = routeTable();
  std::lock_guard lk(t.mu);
  t.actions.insert(path);
  t.routes[std::move(path)] = std::move(h);
}

void RemoveRoute(const std::string& path) {
  auto& t = routeTable();
  std::lock_guard lk(t.mu);
  t.actions.erase(path);
  t.routes.erase(path);
}

bool IsAction(std::string_view path) {
  auto& t = routeTable();
  std::lock_guard lk(t.mu);
  return t.actions.find(path) != t.actions.end();
}

Handler Routes() { return serveRoutes; }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Elements of the rooted path, "." dropped and ".." popping one (never past the root).
  std::string out = "/";
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // With "/a/b/" and "..", the pop leaves "/a/b" and the erase "/a/". At the root there is
      // nothing to pop.
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(el);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace halvec::http
