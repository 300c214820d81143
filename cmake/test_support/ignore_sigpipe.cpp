// Linked into every test program. The programs under test ignore SIGPIPE
// (a peer that hangs up must give EPIPE, not end the process); test
// programs that host servers and clients in one process need the same.
#include <csignal>

namespace {
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace
