#pragma once

// The entry point's steps: the interrupt listener, the version block, and the run from the Matrix
// login to the end of the server.

#include "base/context.h"
#include "base/result.h"
#include "cfg/settings.h"

namespace zelkova::app {

// Blocks SIGINT in the calling thread (and so in every thread started after it) and starts a
// listener thread that waits for it. The first SIGINT is logged as "system call: interrupt" and
// cancels the returned context; later ones stay pending, unread, so they neither end the process
// nor start a second shutdown. Call before any other thread exists.
ContextPtr listenForInterrupt();

// The version block on standard output.
void printAppVersion();

// Creates the Matrix writer (token or password login), builds the server and runs it until the
// shutdown. Returns the first error that ends the run.
Status run(ContextPtr ctx, cfg::AppSettings settings);

int main(int argc, const char* const* argv);

}  // namespace zelkova::app
