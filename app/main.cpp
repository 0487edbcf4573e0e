#include "app/lib.h"

int main(int argc, char** argv) { return zd::run(argc, argv); }
