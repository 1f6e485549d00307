// The out-of-line part of a test's result: its failure text, kept in a
// string that the harness reads through failure_text_of.
#include "quelt/harness/authoring/test_result.hpp"

#include <optional>
#include <string>

#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

// Goes through failure(), so the text is allocated and owned like that of any other failure; a
// status of 3 puts "(3)" in the sentence.
TestResult TestResult::failure_with_status(int status) {
  return failure("the test returned a termination value with a non-zero status code (" +
                 std::to_string(status) + ") which indicates a failure");
}

TestResult& TestResult::operator=(const TestResult& other) {
  if (this != &other) {
    // Copied before the old text is dropped: if the allocation throws, this result still holds its
    // previous failure.
    Failure* const copy = copy_failure(other.failure_);
    if (failure_ != nullptr) {
      drop_failure(failure_);
    }
    failure_ = copy;
  }
  return *this;
}

TestResult& TestResult::operator=(TestResult&& other) noexcept {
  if (this != &other) {
    if (failure_ != nullptr) {
      drop_failure(failure_);
    }
    failure_ = other.failure_;
    // Leaves `other` reading as a success and keeps its destructor from deleting the text now
    // owned here.
    other.failure_ = nullptr;
  }
  return *this;
}

TestResult::Failure* TestResult::make_failure(TextView text) {
  return new Failure{std::string(text.data(), text.size())};
}

TestResult::Failure* TestResult::copy_failure(const Failure* failure) {
  return failure == nullptr ? nullptr : new Failure(*failure);
}

void TestResult::drop_failure(Failure* failure) noexcept { delete failure; }

const std::optional<std::string>& failure_text_of(const TestResult& result) noexcept {
  // Gives a success something to return by reference; for a failure the reference lasts only while
  // `result` keeps that Failure.
  static const std::optional<std::string> none;
  const TestResult::Failure* const failure = failure_of(result);
  return failure == nullptr ? none : failure->text;
}

}  // namespace quelt::harness
