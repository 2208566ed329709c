#include <cstdio>
#include <unistd.h>

#include "run/services.h"
#include "run/update.h"
#include "sequence/thread.h"

int main(int argc, char** argv) {
    int result = UPDATE_ExitCode(UPDATE_Main(argc, argv));
    std::fflush(nullptr);
    // An update thread that has not ended (a stalled fetch, say) must not see
    // the process's exit handlers tear down what it may still use: end the
    // process at once, all threads together.
    if (UPDATE_ThreadRunning()) {
        _exit(result & 0xff);
    }
    return result;
}
