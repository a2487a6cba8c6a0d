// The service executable.
#include "service.hpp"

int main(int argc, char** argv) { return libtovarind::process_main(argc, argv); }
