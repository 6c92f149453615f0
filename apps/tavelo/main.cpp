// tavelo: the desktop application (see desktop/shell.h). tavelo-server is the console service.
#include "desktop/shell.h"

int main(int argc, char** argv) { return tavelo::desktop::desktop_main(argc, argv); }
