#include "app/app.h"

int main(int argc, char** argv) { return zelkova::app::main(argc, argv); }
