// The floor of a one-test run that starts a thread per test: the printing
// program (print_line.cpp) that also starts one named thread with a 2 MiB
// stack, as a test's worker is started, and joins it. With --cpu-quota it
// first reads /proc/self/cgroup, the least that a default thread count
// honouring a container's CPU quota reads.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void* named(void*) {
  pthread_setname_np(pthread_self(), "tests::one");
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--cpu-quota") != 0)) {
    std::fputs("usage: quelt_speed_print_thread [--cpu-quota]\n", stderr);
    return 2;
  }
  if (argc == 2) {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
    }
  }
  std::cout << "one line from std::cout\n" << std::flush;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_t thread;
  if (const int error = pthread_create(&thread, &attr, named, nullptr); error != 0) {
    std::fprintf(stderr, "pthread_create: error %d\n", error);
    return 1;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
