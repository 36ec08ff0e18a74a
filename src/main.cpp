#include "kestrelix.h"

int main(int argc, char *argv[]) { return kestrelix_main(argc, argv); }
