// brimsel-signal: the Signal bridge of the host application. Takes no arguments; commands come
// on standard input, events go to standard output, the log to standard error.
#include "bridge/host.h"
#include "talvex/protobuf/schemas.h"

int main() {
  signalpb::RegisterSchemas();
  brimsel::bridge::runBridge();
}
