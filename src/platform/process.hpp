#pragma once
// A child process that the receiver talks to over its standard input and output:
// the local media helper. The child gets no window, its standard error goes to the
// null device (nobody would read it, and a full pipe would stall the child), and it
// inherits no other handle of ours, so a helper that outlives us cannot hold a
// listening port or a file open.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace calvenor::platform {

// One running child. The input side (write, closeInput, kill) and the output side
// (read, wait) may be driven from two different threads; each side from one thread
// at a time. kill and wait may race: a child already reaped is never signalled.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // kills a child that still runs, then reaps it

    // Writes all of `bytes` to the child's standard input. A child that has closed
    // its input (or exited) gives Code::Closed; this never raises a signal.
    virtual Status write(std::string_view bytes) = 0;
    // Closes our end of the child's standard input: the child reads end of input.
    virtual void closeInput() = 0;
    // Blocks until the child writes to its standard output; 0 at the end of it
    // (the child and everything that inherited the pipe from it have closed it).
    virtual Result<std::size_t> read(std::span<char> into) = 0;
    // Ends the child at once without waiting for it.
    virtual void kill() = 0;
    // Blocks until the child has exited, and reaps it.
    virtual void wait() = 0;
};

// Starts `program` (a full path, not searched for) with `args` after its own name.
// Arguments are UTF-8 and reach the child one for one, spaces and quotes included.
Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace calvenor::platform
