// kestro-cli: the entry; the tool itself is the kestro_cli library.
#include "cli/CommandLine.h"

#include <iostream>

int main(int argc, char** argv)
{
    return kestro::kestroCliMain(argc, argv, std::cout, std::cerr);
}
