// zorvrecomp: the host runtime of ZORV Vuvavu.
#include "runtime/log.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    rt_log("[info] zorvrecomp\n");
    return 0;
}
