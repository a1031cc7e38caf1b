// Program entry point; the body lives in serverMain.
#include "servermain.h"

int main(int argc, char** argv) { return interpreter_X5::serverMain(argc, argv); }
