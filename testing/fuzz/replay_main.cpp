// Replays a fuzz corpus through LLVMFuzzerTestOneInput, for builds without
// libFuzzer: every file of the given directories (or the given files) is
// one input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::string bytes;
  char buffer[4096];
  std::size_t got = 0;
  // The last read is usually short, so only `got` bytes are kept: a 5000-byte file arrives as
  // 4096, then 904.
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    bytes.append(buffer, got);
  }
  std::fclose(in);
  // An empty file is still an input, passed with size 0.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t inputs = 0;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      // Subdirectories are not entered; only files directly inside count.
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          // Or-ing keeps an earlier failure while the remaining files still run.
          status |= replay(entry.path());
          ++inputs;
        }
      }
    } else {
      status |= replay(path);
      ++inputs;
    }
  }
  std::printf("replayed %zu inputs\n", inputs);
  // Replaying nothing exits with 1, so an empty corpus directory cannot look like a pass.
  return inputs == 0 ? 1 : status;
}
