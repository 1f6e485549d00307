// The floor of the execution benchmark: what starting one named thread per
// test costs without any harness work. It creates and joins 10,000 threads
// as the harness starts its workers (2 MiB stack, named by the thread
// itself, one small result handed to the main thread through a mutex and a
// condition variable), keeping at most N in flight.
//
//   quelt_exec_thread_floor [N] [--required-calls]
//
// N threads in flight, 1 by default. With --required-calls each thread also
// makes the system calls that a harness worker cannot do without (its stack
// bounds for the overflow guard, an alternate signal stack set and cleared),
// and the main thread writes the three pieces of a console report line to
// standard output: the floor of a harness that does only what it must.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t count = 10'000;
constexpr std::size_t stack_size = 2 * 1024 * 1024;

struct Results {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::size_t> finished;  // ids, in finish order
};

struct Job {
  std::size_t id = 0;
  std::array<char, 16> name{};  // what the kernel keeps: 15 bytes and a NUL
  Results* results = nullptr;
  bool required_calls = false;
  void* alternate_stack = nullptr;  // one per thread in flight, made in advance
  std::size_t alternate_stack_size = 0;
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
  pthread_setname_np(pthread_self(), job->name.data());
  if (job->required_calls) {
    required_worker_calls(*job);
  }
  {
    const std::lock_guard lock(job->results->mutex);
    job->results->finished.push_back(job->id);
  }
  job->results->ready.notify_one();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t in_flight =
      argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 1;
  const bool required_calls = argc > 2 && std::strcmp(argv[2], "--required-calls") == 0;
  if (in_flight == 0 || (argc > 2 && !required_calls) || argc > 3) {
    std::fputs(
        "usage: quelt_exec_thread_floor [threads in flight, at least 1] [--required-calls]\n",
        stderr);
    return 2;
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
      if (required_calls && in_flight == 1) {
        write_piece("test tests::t00000 ... ");
      }
      if (const int error = pthread_create(&handles[next], &attr, worker, &job); error != 0) {
        std::fprintf(stderr, "pthread_create: error %d\n", error);
        return 1;
      }
      ++next;
      ++running;
    }
    std::size_t id = 0;
    {
      std::unique_lock lock(results.mutex);
      results.ready.wait(lock, [&] { return !results.finished.empty(); });
      id = results.finished.front();
      results.finished.pop_front();
    }
    pthread_join(handles[id], nullptr);
    free_stacks.push_back(stack_of[id]);
    if (required_calls) {
      if (in_flight > 1) {
        write_piece("test tests::t00000 ... ");
      }
      write_piece("ok");
      write_piece("\n");
    }
    --running;
    ++done;
  }
  pthread_attr_destroy(&attr);
  std::fprintf(stderr, "%zu threads, %zu in flight\n", done, in_flight);
  return 0;
}
