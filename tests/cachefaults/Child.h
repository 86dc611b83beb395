// Child processes of the cache fault tests (POSIX): the lock holder, the
// songcache binary and the test program itself under another uid. The
// child's standard output and error come back through one pipe; every wait
// has a bound.
#ifndef ZQ_TESTS_CACHEFAULTS_CHILD_H_
#define ZQ_TESTS_CACHEFAULTS_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace cachefaults {

class Child {
 public:
  // Starts args[0] with args, the environment plus extraEnv ("NAME=value"),
  // and a pipe as standard input that CloseInput() closes.
  explicit Child(const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {});
  ~Child();  // kills a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of output without its LF; false at the end of the output
  // or after timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs);

  void CloseInput();

  // Waits up to timeoutMs for the output to end and the child to exit
  // (killed after that). Returns the exit status, 128 + signal, or -1 when
  // it had to be killed. Everything it printed is in output().
  int Wait(int timeoutMs);

  const std::string& output() const { return output_; }

 private:
  // Reads what is there within timeoutMs; false at the end of the output.
  bool Fill(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;   // everything read so far
  std::size_t next_ = 0; // start of the first line not returned by ReadLine
};

}  // namespace cachefaults

#endif  // ZQ_TESTS_CACHEFAULTS_CHILD_H_
