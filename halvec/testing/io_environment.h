#pragma once
// For GoogleTest executables whose tests talk to real servers: runs the process
// io_context on its test threads for the whole run. Include it in one source file.

#include <gtest/gtest.h>

#include <memory>

#include "halvec/testing/test_client.h"

namespace halvec::testing::http {

class IoThreadsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { io_ = std::make_unique<IoThreads>(); }
  void TearDown() override { io_.reset(); }

 private:
  std::unique_ptr<IoThreads> io_;
};

inline const auto* const kIoThreadsEnvironment = ::testing::AddGlobalTestEnvironment(new IoThreadsEnvironment);

}  // namespace halvec::testing::http
