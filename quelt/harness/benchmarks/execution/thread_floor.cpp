// The floor of the execution benchmark: what starting one named thread per
// test costs without any harness work. It creates and joins 10,000 threads
// as the harness starts its workers (2 MiB stack, named by the thread
// itself, one small result handed to the main thread through a mutex and a
// condition variable), keeping at most N in flight.
//
//   quelt_exec_thread_floor [N] [--required-calls] [--pin] [--join-wait]
//
// N threads in flight, 1 by default. With --required-calls each thread also
// makes the system calls that a harness worker cannot do without (its stack
// bounds for the overflow guard, an alternate signal stack set and cleared),
// and the main thread writes one console report line per test to standard
// output in one write (with one thread in flight, a result and the next
// test's name, before that test starts): the floor of a harness that does
// only what it must.
//
// Placement and hand-off, for comparison with the harness's own:
//   --pin        each thread starts on the main thread's CPU through its
//                creation attributes, and widens its mask back to the
//                process's as its first act;
//   --pin-slot   the same, but on one CPU per slot in flight;
//   --join-wait  with one in flight, the main thread waits for the thread's
//                exit alone (pthread_join), not for its result first.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/benchmarks/execution/floor_results.hpp"

namespace {

using bench::floors::Results;
using bench::floors::stack_size;

constexpr std::size_t count = 10'000;

struct Job {
  std::size_t id = 0;
  std::array<char, 16> name{};  // what the kernel keeps: 15 bytes and a NUL
  Results* results = nullptr;
  bool required_calls = false;
  void* alternate_stack = nullptr;  // one per thread in flight, made in advance
  std::size_t alternate_stack_size = 0;
  const cpu_set_t* process_cpus = nullptr;  // set with --pin: restored first
  bool notify = true;
};

// What a harness worker must ask of the system: where its stack lies, and an
// alternate signal stack for the overflow handler, cleared again at the end.
void required_worker_calls(const Job& job) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
  }
  stack_t stack{};
  stack.ss_sp = job.alternate_stack;
  stack.ss_size = job.alternate_stack_size;
  sigaltstack(&stack, nullptr);
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  sigaltstack(&disable, nullptr);
}

void write_piece(std::string_view piece) {
  if (write(STDOUT_FILENO, piece.data(), piece.size()) < 0) {
    std::perror("write");
  }
}

void* worker(void* raw) {
  auto* job = static_cast<Job*>(raw);
  if (job->process_cpus != nullptr) {
    sched_setaffinity(0, sizeof(cpu_set_t), job->process_cpus);
  }
  pthread_setname_np(pthread_self(), job->name.data());
  if (job->required_calls) {
    required_worker_calls(*job);
  }
  job->results->hand_over(job->id, job->notify);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t in_flight =
      argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 1;
  bool required_calls = false;
  bool pin = false;
  bool pin_slot = false;
  bool join_wait = false;
  bool usage_error = in_flight == 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--required-calls") == 0) {
      required_calls = true;
    } else if (std::strcmp(argv[i], "--pin") == 0) {
      pin = true;
    } else if (std::strcmp(argv[i], "--pin-slot") == 0) {
      pin = true;
      pin_slot = true;
    } else if (std::strcmp(argv[i], "--join-wait") == 0) {
      join_wait = true;
    } else {
      usage_error = true;
    }
  }
  if (usage_error || (join_wait && in_flight != 1)) {
    std::fputs(
        "usage: quelt_exec_thread_floor [threads in flight, at least 1] [--required-calls] "
        "[--pin | --pin-slot] [--join-wait (one in flight)]\n",
        stderr);
    return 2;
  }
  cpu_set_t process_cpus;
  CPU_ZERO(&process_cpus);
  std::vector<std::size_t> cpus;  // the process's CPUs, in order
  if (pin) {
    if (sched_getaffinity(0, sizeof process_cpus, &process_cpus) != 0) {
      std::perror("sched_getaffinity");
      return 1;
    }
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &process_cpus)) {
        cpus.push_back(cpu);
      }
    }
    pin = cpus.size() > 1;  // nothing to gain on a single CPU
  }
  // Alternate stacks are handed from thread to thread, as the harness does.
  constexpr std::size_t alternate_stack_size = 64 * 1024;
  std::vector<std::vector<char>> alternate_stacks(in_flight,
                                                  std::vector<char>(alternate_stack_size));
  std::vector<std::size_t> free_stacks;
  for (std::size_t i = 0; i < in_flight; ++i) {
    free_stacks.push_back(i);
  }
  std::vector<std::size_t> stack_of(count);
  Results results;
  std::vector<Job> jobs(count);
  std::vector<pthread_t> handles(count);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);

  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  while (done < count) {
    while (running < in_flight && next < count) {
      Job& job = jobs[next];
      job.id = next;
      job.results = &results;
      job.required_calls = required_calls;
      stack_of[next] = free_stacks.back();
      free_stacks.pop_back();
      job.alternate_stack = alternate_stacks[stack_of[next]].data();
      job.alternate_stack_size = alternate_stack_size;
      std::snprintf(job.name.data(), job.name.size(), "tests::t%05zu", next);
      job.notify = !join_wait;
      if (pin) {
        // The main thread's CPU, where the thread is woken without waking
        // another, or one CPU per slot.
        const std::size_t cpu = pin_slot ? cpus[stack_of[next] % cpus.size()]
                                         : static_cast<std::size_t>(sched_getcpu());
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
        job.process_cpus = &process_cpus;
      }
      if (required_calls && in_flight == 1) {
        write_piece(next == 0 ? "test tests::t00000 ... " : "ok\ntest tests::t00000 ... ");
      }
      if (const int error = pthread_create(&handles[next], &attr, worker, &job); error != 0) {
        std::fprintf(stderr, "pthread_create: error %d\n", error);
        return 1;
      }
      ++next;
      ++running;
    }
    std::size_t id = 0;
    if (join_wait) {
      pthread_join(handles[next - 1], nullptr);
      id = results.next_finished();  // handed over before the exit: no wait
    } else {
      id = results.next_finished();
      pthread_join(handles[id], nullptr);
    }
    free_stacks.push_back(stack_of[id]);
    if (required_calls && in_flight > 1) {
      write_piece("test tests::t00000 ... ok\n");
    }
    --running;
    ++done;
  }
  if (required_calls && in_flight == 1) {
    write_piece("ok\n");
  }
  pthread_attr_destroy(&attr);
  std::fprintf(stderr, "%zu threads, %zu in flight\n", done, in_flight);
  return 0;
}
