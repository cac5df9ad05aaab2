// brimsel-signal: the Signal bridge of the host application. Takes no arguments; commands come
// on standard input, events go to standard output, the log to standard error.
#include "bridge/host.h"

int main() { brimsel::bridge::runBridge(); }
