// ostrel: the command-line client of the ostrel server.
#include "ostrel/cmd/cmd.h"

int main(int argc, char** argv) { return ostrel::cmd::Run(argc, argv); }
