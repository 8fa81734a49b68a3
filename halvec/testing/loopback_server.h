#pragma once
// A server on a free loopback port for the tests of code that serves real
// sockets: an HTTP server with one handler, or a listener coroutine of the
// ListenRtmp kind. It listens once made and stops accepting when it goes away
// (connections being served go on). The process io_context must be running
// (io_environment.h or an IoThreads of the test's own).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "halvec/base/error.h"
#include "halvec/net/http.h"
#include "halvec/net/io.h"

namespace halvec::testing {

namespace asio = boost::asio;

class LoopbackServer {
 public:
  // Binds addr, tells onListen the bound port, then accepts until cancelled.
  using ListenFunc =
      std::function<asio::awaitable<Error>(std::string addr, std::function<void(unsigned short)> onListen)>;

  // Serves every request with handler.
  explicit LoopbackServer(halvec::http::Handler handler)
      : http_(std::make_shared<halvec::http::Server>(std::move(handler))) {
    Error err = http_->Listen("127.0.0.1:0");
    if (err) {
      ADD_FAILURE() << "listen: " << err.Text();
      return;
    }
    port_ = http_->Port();
    http_->Start();
  }

  explicit LoopbackServer(ListenFunc listen) : state_(std::make_shared<ListenerState>()) {
    auto state = state_;
    auto onListen = [state](unsigned short port) { state->Tell(port); };
    asio::co_spawn(strand_, listen("127.0.0.1:0", onListen),
                   asio::bind_cancellation_slot(state->stop.slot(), [state](std::exception_ptr, Error err) {
                     state->result = std::move(err);
                     state->Tell(0);  // a listen error ends the coroutine before any port is told
                     state->ended.set_value();
                   }));
    auto port = state->port.get_future();
    if (port.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the listener never reported its port";
      return;
    }
    port_ = port.get();
    if (port_ == 0) ADD_FAILURE() << "listen: " << state->result.Text();
  }

  ~LoopbackServer() {
    if (http_) {
      http_->Close();
      return;
    }
    if (!state_) return;
    // The signal belongs to the listener's strand, as does the accept it cancels.
    asio::post(strand_, [state = state_] { state->stop.emit(asio::cancellation_type::terminal); });
    if (state_->ended.get_future().wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the listener did not stop";
    }
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when listening failed (the test has failed then).
  std::uint16_t Port() const { return port_; }

 private:
  static constexpr std::chrono::seconds kWait{3};

  // Shared with the listener's completion, which may outlive a constructor
  // that gave up waiting.
  struct ListenerState {
    asio::cancellation_signal stop;
    std::promise<unsigned short> port;
    std::atomic<bool> told{false};
    std::promise<void> ended;
    Error result;  // set before the port is told when listening fails

    void Tell(unsigned short p) {
      if (!told.exchange(true)) port.set_value(p);
    }
  };

  std::shared_ptr<halvec::http::Server> http_;
  asio::strand<asio::io_context::executor_type> strand_{NewStrand()};
  std::shared_ptr<ListenerState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace halvec::testing
