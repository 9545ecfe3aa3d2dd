// A file system that cannot lock: while a FlockFault lives, every flock of the test's
// process answers -1 with its error (ENOLCK, EOPNOTSUPP, EINVAL), as a network home folder
// without its lock service does. The stand-in is the test program's own flock, which the
// program's libraries call in place of the C library's.
#pragma once

namespace tolvara::test {

class FlockFault {
 public:
  explicit FlockFault(int error);
  ~FlockFault();
  FlockFault(const FlockFault&) = delete;
  FlockFault& operator=(const FlockFault&) = delete;
};

}  // namespace tolvara::test
