// Program entry point; the body lives in serverMain.
#include "core/servermain.h"

int main(int argc, char** argv) { return interpreter_X5::serverMain(argc, argv); }
