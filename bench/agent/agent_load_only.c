/* The least a host does before it can ask the agent for anything: load the library by its path
 * and find its class-object entry point. Timed as a whole process beside kestro and oathtool, it
 * shows what loading the agent costs before any store is opened or any passcode made. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: agent_load_only AGENT-LIBRARY\n", stderr);
        return 2;
    }
    void* agent = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!agent || !dlsym(agent, "DllGetClassObject")) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    return 0;
}
