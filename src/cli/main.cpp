// kestro-cli: the entry; the tool itself is the kestro_cli library.
#include "cli/CommandLine.h"
#include "process/StandardDescriptors.h"

#include <iostream>

int main(int argc, char** argv)
{
    kestro::openStandardDescriptors();
    return kestro::kestroCliMain(argc, argv, std::cout, std::cerr);
}
