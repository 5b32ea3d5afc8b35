#include "tools/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace qm {

namespace {

constexpr std::size_t kChildStack = 64 * 1024;
constexpr int kHighestSignal = 64;
constexpr unsigned long kKernelSigsetBytes = 8;

// What the child reads before exec; the child shares the parent's memory until then and reports
// a failed step in `error`.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_w;
  int err_w;
  int data_w;  // −1 without a data pipe
  int in_r;    // −1: standard input from /dev/null
  pid_t parent;
  unsigned int close_limit;  // used only where close_range is missing
  int error;
};

// The kernel's sigaction record for SIG_DFL with no flags and an empty mask: all zero bytes.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Makes `from` the descriptor `to`, without close-on-exec.
__attribute__((no_sanitize("address", "undefined"))) long move_fd(int from, int to) {
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0);
  return ::syscall(SYS_dup3, from, to, 0);
}

// The child, on its own stack, until exec: raw system calls only (no allocation, no locks, no
// sanitizer bookkeeping), since every byte it writes is the parent's.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  // Every signal at its default; the mask, inherited from the parent, still blocks them all.
  const KernelSigaction dfl{};
  for (int sig = 1; sig <= kHighestSignal; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetBytes);
  long r = ::syscall(SYS_setpgid, 0, 0);
  // Killed as soon as the thread that started it ends; a parent gone already ends it here.
  if (r == 0) r = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (r == 0 && ::syscall(SYS_getppid) != s->parent) ::syscall(SYS_exit_group, 127);
  long in = r != 0        ? -1
            : s->in_r >= 0 ? s->in_r
                           : ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (in >= 0 && in == s->in_r) {
    r = move_fd(s->in_r, 0);
  } else if (in >= 0 && in != 0) {
    r = ::syscall(SYS_dup3, static_cast<int>(in), 0, 0);
    ::syscall(SYS_close, static_cast<int>(in));
  } else if (in < 0) {
    r = -1;
  }
  if (r >= 0) r = move_fd(s->out_w, 1);
  if (r >= 0) r = move_fd(s->err_w, 2);
  if (r >= 0 && s->data_w >= 0) r = move_fd(s->data_w, 3);
  const unsigned int first_closed = s->data_w >= 0 ? 4u : 3u;
  if (r >= 0 && ::syscall(SYS_close_range, first_closed, ~0u, 0u) != 0) {
    for (unsigned int fd = first_closed; fd < s->close_limit; ++fd) ::syscall(SYS_close, fd);
  }
  const unsigned long none = 0;
  if (r >= 0) r = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);
  if (r >= 0) ::syscall(SYS_execve, s->path, s->argv, s->envp);
  s->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The inherited descriptor limit, for the close loop without close_range.
unsigned int descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<unsigned int>(std::min<rlim_t>(lim.rlim_cur, 1u << 20));
}

}  // namespace

int spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                SpawnedChild& out, const std::vector<std::string>& env_add, bool data_pipe,
                bool input_pipe) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd data_r, data_w;
  if (data_pipe) {
    int data[2];
    if (::pipe2(data, O_CLOEXEC) != 0) return errno;
    data_r.reset(data[0]);
    data_w.reset(data[1]);
    ::fcntl(data[0], F_SETPIPE_SZ, 1 << 20);  // bulk data: fewer, larger reads (best effort)
  }
  UniqueFd in_r, in_w;
  if (input_pipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return errno;
    in_r.reset(in[0]);
    in_w.reset(in[1]);
  }

  const std::string prog = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The inherited environment, less the names `env_add` sets, then `env_add`.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& a : env_add) {
      const auto eq = a.find('=');
      const std::string_view name(a.data(), eq == std::string::npos ? a.size() : eq);
      replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                              entry[name.size()] == '=');
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& a : env_add) envp.push_back(const_cast<char*>(a.c_str()));
  envp.push_back(nullptr);

  ChildSetup setup{prog.c_str(), argv.data(), envp.data(), out_w.get(), err_w.get(),
                   data_pipe ? data_w.get() : -1, input_pipe ? in_r.get() : -1, ::getpid(),
                   descriptor_limit(), 0};
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // The child runs without blocking the parent's memory for long (the parent waits until its
  // exec); no handler of this process may run in it meanwhile, so every signal is blocked
  // around the clone. The first call resolves `syscall` here, never in the child.
  (void)::syscall(SYS_getppid);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return clone_error;
  if (setup.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return setup.error;
  }
  out.pid = pid;
  out.out = std::move(out_r);
  out.err = std::move(err_r);
  out.data = std::move(data_r);
  out.in = std::move(in_w);
  return 0;  // the write ends close here, so end of file comes when the child's copies close
}

std::string wait_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(st);
}

}  // namespace qm
