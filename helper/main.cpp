#include "helper/dispatch.h"

int main(int argc, char** argv) { return zd::helper::dispatch(argc, argv); }
