// tesk-shell: the Linux stand-in for the desktop application. Everything happens in run_shell().
#include "shell/shell_main.h"

int main(int argc, char** argv) { return tesk::shell::run_shell(argc, argv); }
