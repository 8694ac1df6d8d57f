// Test-only embedding host: runs one Python script in each of several runtimes made one after
// the other in this process (Py_Initialize, the script, Py_FinalizeEx), as a host that restarts
// its interpreter does. Usage: reinit_embed SCRIPT RUNTIMES. The script's own output is the
// result; the exit status is non-zero when a run fails or a finalization reports an error.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCRIPT RUNTIMES\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string script = text.str();
    const int runtimes = std::atoi(argv[2]);
    for (int runtime = 0; runtime < runtimes; ++runtime) {
        Py_Initialize();
        const int failed = PyRun_SimpleString(script.c_str());
        std::fflush(stdout);
        if (Py_FinalizeEx() < 0 || failed != 0) {
            std::fprintf(stderr, "runtime %d failed\n", runtime);
            return 1;
        }
    }
    return 0;
}
