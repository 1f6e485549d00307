// The floors of the 1,000 × 1 ms comparison: the same bodies as
// cpu_fixture.cpp on N CPUs with no harness.
//
//   quelt_exec_cpu_floor N [--thread-per-test]
//
// By default N threads, started once, take the bodies in turn from a shared
// counter: the least any runner of them on N CPUs can take. With
// --thread-per-test every body runs on a new thread of its own (2 MiB
// stack, named), at most N at once, and the main thread starts the next one
// as soon as one has handed over its result and joins it: the least a
// runner that starts a thread per test can take, before any harness work.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quelt/harness/benchmarks/execution/cpu_work.hpp"
#include "quelt/harness/benchmarks/execution/floor_results.hpp"

namespace {

using bench::floors::Results;
using bench::floors::stack_size;

struct Job {
  std::size_t id = 0;
  char name[16] = {};  // what the kernel keeps: 15 bytes and a NUL
  Results* results = nullptr;
};

void* run_one(void* raw) {
  auto* job = static_cast<Job*>(raw);
  pthread_setname_np(pthread_self(), job->name);
  bench::cpu::one_millisecond_of_work();
  job->results->hand_over(job->id);
  return nullptr;
}

int thread_per_test(std::size_t in_flight) {
  Results results;
  std::vector<Job> jobs(bench::cpu::test_count);
  std::vector<pthread_t> handles(bench::cpu::test_count);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  std::size_t next = 0;
  std::size_t running = 0;
  for (std::size_t done = 0; done < bench::cpu::test_count; ++done) {
    while (running < in_flight && next < bench::cpu::test_count) {
      Job& job = jobs[next];
      job.id = next;
      job.results = &results;
      std::snprintf(job.name, sizeof job.name, "tests::c%04zu", next);
      if (const int error = pthread_create(&handles[next], &attr, run_one, &job); error != 0) {
        std::fprintf(stderr, "pthread_create: error %d\n", error);
        return 1;
      }
      ++next;
      ++running;
    }
    pthread_join(handles[results.next_finished()], nullptr);
    --running;
  }
  pthread_attr_destroy(&attr);
  return 0;
}

void shared_counter(std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) {
    workers.emplace_back([&next] {
      while (next.fetch_add(1, std::memory_order_relaxed) < bench::cpu::test_count) {
        bench::cpu::one_millisecond_of_work();
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads =
      argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 0;
  const bool per_test = argc > 2 && std::strcmp(argv[2], "--thread-per-test") == 0;
  if (threads == 0 || threads > 256 || argc > 3 || (argc == 3 && !per_test)) {
    std::fputs("usage: quelt_exec_cpu_floor THREADS (1 to 256) [--thread-per-test]\n", stderr);
    return 2;
  }
  if (per_test) {
    return thread_per_test(threads);
  }
  shared_counter(threads);
  return 0;
}
