// Output targets for formatter tests: one that keeps every piece written,
// one whose writes fail.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"

namespace quelt::harness::testing {

// Keeps every piece written, one element per write.
class RecordingTarget final : public OutputTarget {
 public:
  explicit RecordingTarget(std::vector<std::string>& writes) : writes_(writes) {}
  void write(std::string_view piece) override { writes_.emplace_back(piece); }

 private:
  std::vector<std::string>& writes_;
};

// Every write fails with `error`.
class FailingTarget final : public OutputTarget {
 public:
  explicit FailingTarget(int error = EPIPE) : error_(error) {}
  void write(std::string_view /*piece*/) override {
    throw std::system_error(error_, std::generic_category(), "failed to write to stdout");
  }

 private:
  int error_;
};

}  // namespace quelt::harness::testing
