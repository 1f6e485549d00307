// Test helper for process_runner_test: prints "argc=N\n" and then every
// argv element followed by a NUL byte, so arguments with any content
// (newlines included) can be compared exactly.
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string out = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    out += argv[i];
    out += '\0';
  }
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = write(1, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
