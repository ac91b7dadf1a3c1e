// Byteloupe: a hex editor and binary-format parser.
#include "byteloupeapplication.h"

int main(int argc, char **argv)
{
    return ByteloupeApplication::run(argc, argv);
}
