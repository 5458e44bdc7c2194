// kestro-cli: the command-line front end; everything but the entry lives in the engine.
#include "ops/CommandLine.h"

#include <iostream>

int main(int argc, char** argv)
{
    return kestro::kestroCliMain(argc, argv, std::cout, std::cerr);
}
