/*
 * Hands the command line to Run and returns its exit status.
 */
#include "cmd/node/node.h"

int main(int argc, char** argv) { return talvenor::node::Run(argc, argv); }
