#include "pendrel/entry.h"

int main(int argc, char** argv) { return pendrel::RunEntry(argc, argv); }
